#pragma once

#include "imagecapture/CatalogueDelivery.h"
#include "imagecapture/Device.h"
#include "imagecapture/QueueOwned.h"
#include "imagecapture/gphoto/DeviceHolders.h"
#include "imagecapture/gphoto/PendingDelete.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// A camera that libgphoto2 drives: an iPhone or iPad in PTP mode, a USB
// camera, a memory card (libgphoto2's folder camera on a disk: port).
namespace ic::gphoto {

// How libgphoto2 reaches the device.
struct CameraAddress {
    QString model; // a model of libgphoto2's abilities list, e.g. "Directory Browse"
    QString port;  // e.g. "usb:001,004", "disk:/media/card", "ptpip:127.0.0.1:15740"
};

// What the browser reports about the device.
struct DeviceIdentity {
    QString persistentId;
    std::optional<QString> name;
    std::optional<QString> serialNumber;
};

class GPhotoCamera;
class LockedCatalogue;
class PendingDelete;
class SessionOpener;
struct Session;

// A file's type identifier (public.jpeg, public.heic, com.apple.quicktime-movie,
// public.mpeg-4, ...) from the MIME type the device gives and the file's name.
QString utiFor(const QString &mimeType, const QString &fileName);

// libgphoto2's PTP driver names an object whose info carries no name
// "<none>" ("<null>" when read through MTP property lists), or "" for an
// empty name. Such a file is shown and saved as "Unnamed <number>" with the
// extension of its format (the MIME type the driver gives for it), if known;
// nullopt for a real name.
std::optional<QString> unnamedFileName(const QString &name, const QString &mimeType, int number);

class GPhotoFolder : public CameraFolder {
public:
    GPhotoFolder(QString path, std::shared_ptr<CameraFolder> parent);
    std::optional<QString> name() const override { return m_name; }
    std::shared_ptr<CameraFolder> parentFolder() const override { return m_parent; }
    // The folder's path on the device, e.g. "/store_00010001/DCIM/100APPLE".
    const QString &path() const { return m_path; }

private:
    QString m_path;
    QString m_name;
    std::shared_ptr<CameraFolder> m_parent;
};

struct FileFacts {
    QString folderPath;
    QString name; // libgphoto2's, by which the file is asked for
    // What the user sees and the copy is named, when libgphoto2's name is a
    // stand-in for none (see unnamedFileName()).
    std::optional<QString> shownName;
    QString uti;
    qint64 size = 0;
    std::optional<QDateTime> creationDate;
};

class GPhotoFile : public CameraFile {
public:
    GPhotoFile(std::weak_ptr<GPhotoCamera> camera, FileFacts facts, std::shared_ptr<CameraFolder> parent);

    std::optional<QString> name() const override { return m_facts.shownName.value_or(m_facts.name); }
    std::shared_ptr<CameraFolder> parentFolder() const override { return m_parent; }
    std::optional<QString> uti() const override { return m_facts.uti; }
    qint64 fileSize() const override { return m_facts.size; }
    std::optional<QDateTime> creationDate() const override { return m_facts.creationDate; }

    void requestThumbnailData(ThumbnailCompletion completion) override;
    void requestDownload(const DownloadOptions &options, DownloadCompletion completion) override;

    const FileFacts &facts() const { return m_facts; }
    QString path() const;

    // The device object the last download for a deleting run read, by its
    // storage and handle, and how many bytes it saved: what a delete names
    // and checks.
    struct ReadObject {
        quint32 handle = 0;
        std::optional<quint32> storage; // from the driver's "/store_XXXXXXXX" folder
        qint64 bytes = 0;
        QByteArray tail; // the last bytes saved
    };
    // Reached with the camera's catalogue locked.
    std::optional<ReadObject> &readObject(const LockedCatalogue &) { return m_readObject; }

private:
    std::weak_ptr<GPhotoCamera> m_camera;
    FileFacts m_facts;
    std::shared_ptr<CameraFolder> m_parent;
    std::optional<ReadObject> m_readObject;
};

// The camera's folders and files by device path, read and changed from the
// camera's threads and its callers'; reached only through a LockedCatalogue.
class SharedCatalogue {
    friend class LockedCatalogue;
    std::mutex m_mutex;
    QHash<QString, std::shared_ptr<CameraItem>> m_byPath;
};

// The camera's catalogue with its lock held, for the guard's lifetime. Its
// changes go out to the delegate under the same lock, so that they are
// heard in the order the index takes them.
class LockedCatalogue {
public:
    explicit LockedCatalogue(GPhotoCamera &camera);
    LockedCatalogue(const LockedCatalogue &) = delete;
    LockedCatalogue &operator=(const LockedCatalogue &) = delete;

    QHash<QString, std::shared_ptr<CameraItem>> &byPath();
    // Into the catalogue, once they are in byPath().
    void add(const CameraItemList &items);
    // Out of the index and the catalogue, by each item's own path, so that
    // a delete costs the same in a catalogue of any size; only the very
    // object leaves, not a newer one at its path.
    void remove(const CameraItemList &items);
    CameraItemList items() const;
    bool isComplete() const;
    void complete();

private:
    GPhotoCamera &m_camera;
    std::lock_guard<std::mutex> m_lock;
};

class GPhotoCamera : public CameraDevice {
public:
    // Without holders, the desktop's own (see desktopHolders()).
    static std::shared_ptr<GPhotoCamera> create(DeviceIdentity identity, CameraAddress address,
                                                std::shared_ptr<DeviceHolders> holders = {});
    ~GPhotoCamera() override;

    // Device
    std::optional<QString> persistentIDString() const override { return m_identity.persistentId; }
    std::optional<QString> name() const override { return m_identity.name; }
    std::optional<QString> serialNumberString() const override { return m_identity.serialNumber; }

    // CameraDevice
    std::shared_ptr<DeviceDelegate> delegate() const override;
    void setDelegate(std::weak_ptr<DeviceDelegate> delegate) override;
    void requestOpenSession() override;
    bool isLocked() const override { return m_locked.load(); }
    bool requestDeleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                            DeleteFailedHandler deleteFailed, DeleteCompletion completion) override;

    const CameraAddress &address() const { return m_address; }
    const DeviceIdentity &identity() const { return m_identity; }

    // The device has gone: the library's handle is released, the delegate
    // hears didRemoveDevice, and every later request fails.
    void markRemoved();
    bool isRemoved() const { return m_removed.load(); }

    // Ends the camera's threads now, for the end of the service that made it
    // (the program quits): a call left to itself past its time limit keeps
    // the camera object alive until it returns, but nothing of the camera
    // runs on meanwhile. A running request is left to end on its thread;
    // every later one fails.
    void close();

    CameraItemList catalogue() const;

    // How long one delete request may hold the camera before it is left to
    // itself, answered as failed, and the camera moves on with a new
    // session. A minute by default; shorter in tests.
    void setDeleteTimeLimit(std::chrono::milliseconds limit);

private:
    friend class GPhotoFile;
    friend class LockedCatalogue;
    struct Walk;
    struct DeleteStep;

    GPhotoCamera(DeviceIdentity identity, CameraAddress address, std::shared_ptr<DeviceHolders> holders);

    // What only the worker touches. Its tasks reach it through worker(),
    // which checks, in builds with thread checks, that they run there.
    struct WorkerState {
        // Shared so that a request left behind by its time limit keeps its
        // session until its call returns (leaveStuckRequest()).
        std::shared_ptr<Session> session;
        bool catalogueRead = false;
        int pollFailures = 0;
        int unnamedFiles = 0;
        bool pollScheduled = false;
        // When the last wait for events began; a camera busy from its start
        // counts from then.
        std::chrono::steady_clock::time_point lastPoll = std::chrono::steady_clock::now();
    };
    WorkerState &worker() { return m_workerState.get(); }
    LockedCatalogue lockCatalogue() { return LockedCatalogue(*this); }

    // All of these run on the worker.
    void openSession();
    void closeSession();
    std::optional<Error> ensureSession();
    void synchronise();
    void walkFolder(Walk &walk, const QString &path, const std::shared_ptr<CameraFolder> &folder);
    // Null when asking for the file's facts failed in a way that may have
    // left the session out of step (the result in *broken).
    std::shared_ptr<GPhotoFile> makeFile(const QString &folderPath, const QString &name,
                                         const std::shared_ptr<CameraFolder> &folder, int *broken);
    bool addFile(const QString &folderPath, const QString &name);
    qint64 objectsNotListed(qint64 listed);
    void pollEvents();
    void schedulePoll(std::chrono::milliseconds delay);
    // Polls, and so opens a new session, after the delay unless a session or
    // a poll is there by then.
    void renewForEventsLater(std::chrono::milliseconds delay);
    void thumbnail(const std::shared_ptr<GPhotoFile> &file, const ThumbnailCompletion &completion);
    void download(const std::shared_ptr<GPhotoFile> &file, const DownloadOptions &options,
                  const DownloadCompletion &completion);
    // Whether the device lets the file be read in parts from "offset" on;
    // nullopt (with the error) when asking failed.
    std::optional<bool> readsInParts(const std::shared_ptr<GPhotoFile> &file, quint64 offset,
                                     std::optional<Error> *error);
    // After a failed call: renews the session unless the exchange ended
    // cleanly, so no request goes out while an answer may still be coming.
    // False when the session was closed.
    bool keepSessionAfter(int result, const char *what);
    void deleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                     const DeleteFailedHandler &deleteFailed, const DeleteCompletion &completion);
    // Takes what was deleted out of the catalogue and answers the request;
    // on the worker, or on the watchdog for a request it took over.
    void finishDelete(PendingDelete::Lock &request);
    void deleteTimedOut(const std::shared_ptr<PendingDelete> &pending); // on the watchdog
    // The session handover when the watchdog takes a delete over, holding
    // its lock while the worker's task waits in a call: that task is left to
    // end on its thread with its own hold on the session, which closes once
    // the call returns; the worker lets go of the session, and the next
    // request opens a new one on the worker's new thread. Returns the
    // session as the worker held it, for the caller to let go of.
    std::shared_ptr<Session> leaveStuckRequest(const PendingDelete::Lock &request);
    // The unplugged file camera's plain delete, and the checked delete of one
    // PTP object (GPhotoCameraObjectDelete.cpp): the first takes the
    // request's lock and lets it go for its call, the second is called
    // outside it.
    void deleteFromFolderCamera(Session &s, PendingDelete::Lock &request, const std::shared_ptr<GPhotoFile> &file,
                                const std::shared_ptr<CameraItem> &item);
    DeleteStep deletePtpObject(Session &s, const std::shared_ptr<GPhotoFile> &file,
                               std::chrono::steady_clock::time_point deadline);

    // Sends a device notification to the delegate of this moment, in order.
    void notifyDelegate(std::function<void(DeviceDelegate &, const std::shared_ptr<CameraDevice> &)> notify);

    const DeviceIdentity m_identity;
    const CameraAddress m_address;
    std::unique_ptr<SerialQueue> m_worker;   // every libgphoto2 call
    std::unique_ptr<SerialQueue> m_delivery; // every delegate notification
    std::unique_ptr<SerialQueue> m_watchdog; // time limits of requests that may hang
    const std::unique_ptr<const SessionOpener> m_opener;
    QueueOwned<WorkerState> m_workerState;
    std::atomic<qint64> m_deleteTimeLimit{60000}; // ms
    // When a request last let go of the device. Atomic: a delete left behind
    // by its time limit lets go on a thread of its own.
    class RequestUse;
    std::atomic<std::chrono::steady_clock::rep> m_requestEnded{0};

    CatalogueDelivery m_catalogue; // on m_delivery
    SharedCatalogue m_shared;      // the catalogue's index, under its lock

    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_removed{false};
};

} // namespace ic::gphoto
