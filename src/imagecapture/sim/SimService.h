#pragma once

#include "imagecapture/CatalogueDelivery.h"
#include "imagecapture/DeviceBrowser.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ic {
class SerialQueue;
}

// A scriptable image-capture service that runs in the process: tests and
// benchmarks add devices and files, decide each outcome, and wait until the
// service and the event loop are idle. It keeps the same contract as the
// real backend: delivery on threads of its own, in order; weak delegates; the
// whole catalogue sent again whenever a camera gets a catalogue delegate;
// every completion exactly once unless a test asks for a broken device.
namespace ic::sim {

class SimService;
class SimCamera;
struct QueueRegistry;

class SimFolder : public CameraFolder {
public:
    SimFolder(std::optional<QString> name, std::shared_ptr<CameraFolder> parent);
    std::optional<QString> name() const override { return m_name; }
    std::shared_ptr<CameraFolder> parentFolder() const override { return m_parent; }

private:
    std::optional<QString> m_name;
    std::shared_ptr<CameraFolder> m_parent;
};

struct FileSpec {
    // The default size: that of content. Any other value, negative ones
    // included, is reported as the file's size as it stands.
    static constexpr qint64 ContentSize = std::numeric_limits<qint64>::min();

    std::optional<QString> name = QStringLiteral("IMG_0001.JPG");
    std::optional<QString> uti = QStringLiteral("public.jpeg");
    qint64 size = ContentSize;
    std::optional<QDateTime> creationDate;
    std::shared_ptr<CameraFolder> parent;
    QByteArray content = QByteArrayLiteral("sim-file");

    // Answer to a thumbnail request: the data, or none.
    std::optional<QByteArray> thumbnail;

    // Download scripting.
    std::optional<QString> downloadError;    // fail with this text, writing nothing
    bool failHalfway = false;                // write half of the content, then fail
    std::chrono::milliseconds downloadDelay{0};
    // Saving scripting: how long flushing and naming the file takes, and a
    // save that fails (the file is dropped, as when the disk refuses it).
    std::chrono::milliseconds saveDelay{0};
    std::optional<QString> saveError;
};

class SimFile : public CameraFile {
public:
    SimFile(std::weak_ptr<SimCamera> camera, FileSpec spec);

    std::optional<QString> name() const override { return m_spec.name; }
    std::shared_ptr<CameraFolder> parentFolder() const override { return m_spec.parent; }
    std::optional<QString> uti() const override { return m_spec.uti; }
    qint64 fileSize() const override { return m_spec.size; }
    std::optional<QDateTime> creationDate() const override { return m_spec.creationDate; }

    void requestThumbnailData(ThumbnailCompletion completion) override;
    void requestDownload(const DownloadOptions &options, DownloadCompletion completion) override;

    const FileSpec &spec() const { return m_spec; }
    int thumbnailRequests() const { return m_thumbnailRequests.load(); }
    int downloadRequests() const { return m_downloadRequests.load(); }
    DownloadOptions lastDownloadOptions() const;

private:
    // Answers a request of a file whose camera is gone, off the caller's thread.
    void answerWithoutCamera(std::function<void()> answer);

    std::weak_ptr<SimCamera> m_camera;
    std::shared_ptr<QueueRegistry> m_registry;
    FileSpec m_spec;
    std::atomic<int> m_thumbnailRequests{0};
    std::atomic<int> m_downloadRequests{0};
    mutable std::mutex m_mutex;
    DownloadOptions m_lastDownloadOptions;
};

struct DeviceSpec {
    std::optional<QString> id = QStringLiteral("sim-0001");
    std::optional<QString> name = QStringLiteral("iPhone");
    std::optional<QString> serialNumber;
};

// A device that is not a camera (a scanner, say).
class SimDevice : public Device {
public:
    explicit SimDevice(DeviceSpec spec) : m_spec(std::move(spec)) {}
    std::optional<QString> persistentIDString() const override { return m_spec.id; }
    std::optional<QString> name() const override { return m_spec.name; }
    std::optional<QString> serialNumberString() const override { return m_spec.serialNumber; }

private:
    DeviceSpec m_spec;
};

// How the camera answers a delete request.
enum class DeleteOutcome {
    Confirm,          // completion lists the very file object as deleted
    Refuse,           // refused at once, no handler is called
    RefuseThenAnswer, // refused at once, then the completion comes anyway (confirming)
    Fail,             // the failed handler gives a reason; the completion lists the file as failed
    Error,            // the completion carries an error
    Both,             // the file is listed as deleted and as failed
    OtherObject,      // the success list holds another object for the same file
    EmptyResult,      // no error and no lists
    Never,            // accepted, never answered
};

class SimCamera : public CameraDevice {
public:
    SimCamera(DeviceSpec spec, std::shared_ptr<QueueRegistry> registry);
    ~SimCamera() override;

    // Device
    std::optional<QString> persistentIDString() const override { return m_spec.id; }
    std::optional<QString> name() const override { return m_spec.name; }
    std::optional<QString> serialNumberString() const override { return m_spec.serialNumber; }

    // CameraDevice
    std::shared_ptr<DeviceDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<DeviceDelegate> delegate) override;
    void requestOpenSession() override;
    bool isLocked() const override { return m_locked.load(); }
    bool requestDeleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                            DeleteFailedHandler deleteFailed, DeleteCompletion completion) override;

    // --- scripting ---
    std::shared_ptr<SimFile> makeFile(FileSpec spec);
    std::shared_ptr<SimFolder> makeFolder(const QString &name, std::shared_ptr<CameraFolder> parent = {});

    // Adds items to the catalogue and reports them in one notification.
    void addItems(const CameraItemList &items);
    // Removes items from the catalogue and reports them in one notification.
    void removeItems(const CameraItemList &items);
    // The catalogue has been read to its end.
    void completeCatalogue();
    void sendThumbnail(const std::shared_ptr<CameraItem> &item, std::optional<QImage> image);
    void sendDeviceError(const QString &description);

    void setSessionError(std::optional<QString> description) { m_sessionError = std::move(description); }
    void setLocked(bool locked) { m_locked = locked; }
    void setDeleteOutcome(DeleteOutcome outcome, std::chrono::milliseconds delay = {});

    int openSessionRequests() const { return m_openSessionRequests.load(); }
    int deleteRequests() const { return m_deleteRequests.load(); }
    // Files the camera deleted (confirmed deletions), in order.
    CameraItemList deletedFiles() const;
    CameraItemList catalogue() const;

    SerialQueue &queue() { return *m_queue; }

private:
    friend class SimFile;
    bool holds(const CameraFile *file) const;
    std::shared_ptr<CameraDevice> self() { return std::static_pointer_cast<CameraDevice>(shared_from_this()); }

    DeviceSpec m_spec;
    std::shared_ptr<QueueRegistry> m_registry;
    std::unique_ptr<SerialQueue> m_queue;
    CatalogueDelivery m_delivery; // on m_queue, as every completion

    mutable std::mutex m_mutex;
    CameraItemList m_deleted;
    std::optional<QString> m_sessionError;
    DeleteOutcome m_deleteOutcome = DeleteOutcome::Confirm;
    std::chrono::milliseconds m_deleteDelay{0};

    std::atomic<bool> m_locked{false};
    std::atomic<int> m_openSessionRequests{0};
    std::atomic<int> m_deleteRequests{0};
};

class SimBrowser;

class SimService {
public:
    SimService();
    ~SimService();

    SimService(const SimService &) = delete;
    SimService &operator=(const SimService &) = delete;

    // The one browser of the service.
    std::shared_ptr<DeviceBrowser> browser() const;
    std::uint32_t browsedDeviceTypeMask() const;
    bool isBrowsing() const;
    int startCalls() const;

    // Plugs a device in: reported to the browser's delegate when browsing.
    std::shared_ptr<SimCamera> addCamera(DeviceSpec spec = {});
    std::shared_ptr<SimDevice> addOtherDevice(DeviceSpec spec = {});
    // Reports a device as added again (a re-plug with a new object is addCamera).
    void reportAdded(const std::shared_ptr<Device> &device);
    void removeDevice(const std::shared_ptr<Device> &device);

    // Processes events on the calling (main) thread until every queue of the
    // service is idle and the events they posted have run. False on timeout.
    bool waitForIdle(int timeoutMs = 10000);

private:
    std::shared_ptr<QueueRegistry> m_registry;
    std::shared_ptr<SimBrowser> m_browser;
};

} // namespace ic::sim
