#pragma once

#include "core/MediaItem.h"

#include "imagecapture/Device.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

class QTimer;

// The catalogue of the camera it is bound to, filled only by the camera's
// notifications. New items are published in coalesced steps (0.3 s), so a
// catalogue of thousands of files does not change `items` once per file.
// State is read and written on the main thread only.
class MediaLibrary : public QObject,
                     public ic::CameraDeviceDelegate,
                     public std::enable_shared_from_this<MediaLibrary> {
    Q_OBJECT
    Q_PROPERTY(QList<MediaItem> items READ items NOTIFY itemsChanged)
    Q_PROPERTY(QHash<QString, QByteArray> thumbnailCache READ thumbnailCache NOTIFY thumbnailCacheChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(qint64 totalDiscovered READ totalDiscovered NOTIFY totalDiscoveredChanged)

public:
    static std::shared_ptr<MediaLibrary> create();
    ~MediaLibrary() override;

    // Published.
    const QList<MediaItem> &items() const { return m_items; }
    const QHash<QString, QByteArray> &thumbnailCache() const { return m_thumbnailCache; }
    bool isLoading() const { return m_isLoading; }
    qint64 totalDiscovered() const { return m_totalDiscovered; }

    // Held; shared with the transfer engine.
    const QHash<QString, std::shared_ptr<ic::CameraFile>> &rawFiles() const { return m_rawFiles; }
    const QSet<QString> &requestedThumbnails() const { return m_requestedThumbnails; }
    std::shared_ptr<ic::CameraDevice> device() const { return m_device.lock(); }
    void setDevice(std::weak_ptr<ic::CameraDevice> device) { m_device = std::move(device); }
    // The library takes the camera's delegate role over from the manager
    // that opened the session; device errors (a session that could not be
    // opened, an error the device reports) still go on to it, so they are
    // not lost with the role.
    void setDeviceErrorDelegate(std::weak_ptr<ic::DeviceDelegate> delegate);

    void beginLoading();
    void requestThumbnail(const QString &id);
    // Forgets one item as a removal reported by the device does: rawFiles,
    // requestedThumbnails and the unpublished items silently, then
    // thumbnailCache and items, one notification each (also when nothing matched).
    void removeItem(const QString &id);

    void ingest(const std::shared_ptr<ic::CameraItem> &item);
    void scheduleFlush();
    void flushPending();
    // The delegate thumbnail path: encodes on the calling (service) thread.
    void storeDeviceThumbnail(std::optional<QImage> image, const std::shared_ptr<ic::CameraItem> &item,
                              const std::shared_ptr<ic::CameraDevice> &sender = {});

    static QString itemID(const ic::CameraFile &file);
    static bool isVideo(const ic::CameraFile &file);
    // The shortest decimal that reads back as the same double, positional,
    // with at least one digit after the point.
    static QString secondsText(double seconds);

    // ic::CameraDeviceDelegate
    void didAddItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override;
    void didRemoveItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override;
    void didReceiveThumbnail(const std::shared_ptr<ic::CameraDevice> &, std::optional<QImage> thumbnail,
                             const std::shared_ptr<ic::CameraItem> &item, std::optional<ic::Error>) override;
    void deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<ic::CameraDevice> &) override;
    void didOpenSession(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error) override;
    void didEncounterError(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error) override;

Q_SIGNALS:
    void itemsChanged();
    void thumbnailCacheChanged();
    void isLoadingChanged();
    void totalDiscoveredChanged();

private:
    MediaLibrary();

    // A camera bound earlier may still have the library as its delegate; its
    // notifications must not mix its files into this catalogue.
    bool isFromBoundCamera(const std::weak_ptr<ic::CameraDevice> &sender) const;
    // Runs an armed or cancelled flush task; holds the library weakly.
    static void runFlushTask(const std::weak_ptr<MediaLibrary> &library, QTimer *task);
    std::shared_ptr<ic::DeviceDelegate> deviceErrorDelegate() const;
    void logCatalogueRead() const;

    QList<MediaItem> m_items;
    QHash<QString, QByteArray> m_thumbnailCache;
    bool m_isLoading = false;
    qint64 m_totalDiscovered = 0;
    QElapsedTimer m_loadClock; // since beginLoading, for the log

    QHash<QString, std::shared_ptr<ic::CameraFile>> m_rawFiles;
    QSet<QString> m_requestedThumbnails;
    std::weak_ptr<ic::CameraDevice> m_device;
    QList<MediaItem> m_pendingItems;
    QHash<QString, QByteArray> m_pendingThumbnails;
    // The one armed flush, if any. Guarded: the timer is a child of the
    // application, which deletes it first when it ends before the library.
    QPointer<QTimer> m_flushTask;
    // Read on the service's threads, where device errors arrive.
    struct ErrorDelegate;
    const std::unique_ptr<ErrorDelegate> m_errorDelegate;
};
