#pragma once

#include "core/MediaLibrary.h"

#include "imagecapture/sim/SimService.h"

#include <QObject>
#include <QStringList>

#include <memory>

// A camera file with any size, including the negative ones that the
// simulated camera takes as "size of its content"; it never answers a request
// with data.
class LooseFile : public ic::CameraFile {
public:
    LooseFile(std::optional<QString> name, qint64 size) : m_name(std::move(name)), m_size(size) {}
    std::optional<QString> name() const override { return m_name; }
    std::shared_ptr<ic::CameraFolder> parentFolder() const override { return {}; }
    std::optional<QString> uti() const override { return std::nullopt; }
    qint64 fileSize() const override { return m_size; }
    std::optional<QDateTime> creationDate() const override { return std::nullopt; }
    void requestThumbnailData(ic::ThumbnailCompletion completion) override { completion(std::nullopt, std::nullopt); }
    void requestDownload(const ic::DownloadOptions &, ic::DownloadCompletion completion) override
    {
        completion({}, ic::Error{1, QStringLiteral("unavailable")});
    }

private:
    std::optional<QString> m_name;
    qint64 m_size;
};

// A simulated camera and a library bound to it the way the detail view binds
// them, without a device manager.
class CatalogueRig {
public:
    CatalogueRig();

    // Stores the camera, makes the library its delegate and begins loading;
    // waits until the camera's replay has been handled.
    bool bind(const std::shared_ptr<ic::sim::SimCamera> &camera);
    bool bind() { return bind(camera); }

    std::shared_ptr<ic::sim::SimFile> file(ic::sim::FileSpec spec) const { return camera->makeFile(std::move(spec)); }
    // A distinct file per index: IMG_<index>.JPG, 100 + index bytes, dated.
    std::shared_ptr<ic::sim::SimFile> numberedFile(int index) const;
    ic::CameraItemList numberedFiles(int from, int count) const;

    // Reports the items to the library and waits until the notification has
    // been handled (the coalesced flush may still be armed).
    bool add(const ic::CameraItemList &items);
    bool remove(const ic::CameraItemList &items);
    bool complete();

    // True once no flush task is armed or waiting to clean up.
    static bool noFlushTask();

    ic::sim::SimService service;
    std::shared_ptr<ic::sim::SimCamera> camera;
    std::shared_ptr<MediaLibrary> library = MediaLibrary::create();
};

// Records the library's change notifications by property name, in order.
class NotificationLog : public QObject {
public:
    explicit NotificationLog(MediaLibrary &library);

    int count(const QString &name) const { return int(m_names.count(name)); }
    // The log without the per-file totalDiscovered entries.
    QStringList withoutDiscovered() const;
    const QStringList &names() const { return m_names; }
    void clear() { m_names.clear(); }

private:
    QStringList m_names;
};
