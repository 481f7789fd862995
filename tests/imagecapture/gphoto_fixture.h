#pragma once

#include "imagecapture/Device.h"
#include "imagecapture/DeviceBrowser.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class MediaLibrary;
class PtpIpPeer;
class TransferEngine;
namespace ic::gphoto {
class GPhotoCamera;
}

namespace gphototest {

// libgphoto2 writes its settings below HOME: point it at a temporary folder
// for the whole test run.
void isolateHome();

// A JPEG of the given size; with a thumbnail, an EXIF block made with libexif
// carries it (returned in *thumbnail).
QByteArray makeJpeg(int width, int height, bool withThumbnail, QByteArray *thumbnail = nullptr);

// Writes a file with the given modification time.
bool writeFile(const QString &path, const QByteArray &data, const QDateTime &mtime = {});

// A memory card in a temporary folder, as libgphoto2's folder camera reads it:
//   DCIM/100APPLE/IMG_0001.JPG   (EXIF thumbnail)
//   DCIM/100APPLE/IMG_0002.JPG   (no thumbnail)
//   DCIM/101APPLE/IMG_0003.MOV
//   DCIM/101APPLE/CLIP_0004.MP4
//   DCIM/101APPLE/EDITS/IMG_0005.JPG
//   DCIM/notes.txt               (not media: the driver does not list it)
struct FolderCard {
    FolderCard();
    QString path(const QString &relative) const { return dir.filePath(relative); }
    QString port() const { return QStringLiteral("disk:") + dir.path(); }

    QTemporaryDir dir;
    QByteArray thumbnail; // the thumbnail inside IMG_0001.JPG
    QDateTime mtime;      // every file's modification time
};

// A libgphoto2 camera with the app's library and engine bound to it, as the
// detail view binds them, its session asked for at once. Going, it lets the
// camera go and waits until it has ended, so that its session closes before
// the device it talks to does.
struct AttachedCamera {
    AttachedCamera(const QString &model, const QString &port);
    ~AttachedCamera();
    AttachedCamera(const AttachedCamera &) = delete;
    AttachedCamera &operator=(const AttachedCamera &) = delete;

    std::shared_ptr<ic::gphoto::GPhotoCamera> camera;
    std::shared_ptr<MediaLibrary> library;
    std::shared_ptr<TransferEngine> engine;
};

// Records every notification a camera sends, and the thread it came on.
class CameraRecorder : public ic::CameraDeviceDelegate {
public:
    void didOpenSession(const std::shared_ptr<ic::Device> &, std::optional<ic::Error> error) override;
    void didRemoveDevice(const std::shared_ptr<ic::Device> &) override;
    void didEncounterError(const std::shared_ptr<ic::Device> &, std::optional<ic::Error> error) override;
    void didAddItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override;
    void didRemoveItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override;
    void deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<ic::CameraDevice> &) override;

    std::vector<std::optional<ic::Error>> sessions() const;
    std::vector<ic::CameraItemList> added() const;
    std::vector<ic::CameraItemList> removed() const;
    ic::CameraItemList allAdded() const;
    int completes() const;
    int removals() const;
    int errors() const;
    bool onMainThread() const; // any notification came on the main thread

    std::shared_ptr<ic::CameraFile> file(const QString &name) const;

private:
    void note();
    mutable std::mutex m_mutex;
    std::vector<std::optional<ic::Error>> m_sessions;
    std::vector<ic::CameraItemList> m_added;
    std::vector<ic::CameraItemList> m_removed;
    int m_completes = 0;
    int m_removals = 0;
    int m_errors = 0;
    bool m_onMain = false;
};

// A camera on the test peer, with a recorder as its delegate and its session
// asked for (not waited for).
struct RecordedCamera {
    std::shared_ptr<ic::gphoto::GPhotoCamera> camera;
    std::shared_ptr<CameraRecorder> recorder;
};
RecordedCamera openRecorded(const PtpIpPeer &peer, const QString &id = QStringLiteral("peer"));

// Records the browser's reports.
class BrowserRecorder : public ic::DeviceBrowserDelegate {
public:
    void didAddDevice(ic::DeviceBrowser &, const std::shared_ptr<ic::Device> &device, bool) override;
    void didRemoveDevice(ic::DeviceBrowser &, const std::shared_ptr<ic::Device> &device, bool) override;

    std::vector<std::shared_ptr<ic::Device>> added() const;
    std::vector<std::shared_ptr<ic::Device>> removed() const;
    QStringList addedIds() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<ic::Device>> m_added;
    std::vector<std::shared_ptr<ic::Device>> m_removed;
};

} // namespace gphototest
