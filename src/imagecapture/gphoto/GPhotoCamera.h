#pragma once

#include "imagecapture/CatalogueDelivery.h"
#include "imagecapture/Device.h"
#include "imagecapture/gphoto/DeviceHolders.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ic {
class SerialQueue;
}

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

private:
    friend class GPhotoCamera;

    std::weak_ptr<GPhotoCamera> m_camera;
    FileFacts m_facts;
    std::shared_ptr<CameraFolder> m_parent;
    // The device object the last download for a deleting run read, by its
    // storage and handle, and how many bytes it saved: what a delete names
    // and checks. Under the camera's m_mutex.
    struct ReadObject {
        quint32 handle = 0;
        std::optional<quint32> storage; // from the driver's "/store_XXXXXXXX" folder
        qint64 bytes = 0;
        QByteArray tail; // the last bytes saved
    };
    std::optional<ReadObject> m_readObject;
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
    struct Session;
    struct Walk;
    struct PendingDelete;

    GPhotoCamera(DeviceIdentity identity, CameraAddress address);

    // All of these run on the worker.
    void openSession();
    void closeSession();
    std::optional<Error> ensureSession();
    // A session of its own on the device; touches no state of the camera's.
    std::shared_ptr<Session> newSession(std::optional<Error> *error) const;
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
    void finishDelete(PendingDelete &pending);
    void deleteTimedOut(const std::shared_ptr<PendingDelete> &pending); // on the watchdog
    // The unplugged file camera's plain delete, and the checked delete of one
    // PTP object (GPhotoCameraDeletes.cpp); they report through pending.
    struct DeleteStep;
    void deleteFromFolderCamera(Session &s, PendingDelete &pending, const std::shared_ptr<GPhotoFile> &file,
                                const std::shared_ptr<CameraItem> &item);
    DeleteStep deletePtpObject(Session &s, const std::shared_ptr<GPhotoFile> &file,
                               std::chrono::steady_clock::time_point deadline);

    // Sends a device notification to the delegate of this moment, in order.
    void notifyDelegate(std::function<void(DeviceDelegate &, const std::shared_ptr<CameraDevice> &)> notify);
    // Catalogue changes; call with m_mutex held, so m_byPath changes with them.
    void addItemsLocked(const CameraItemList &items);
    void removeItemsLocked(const CameraItemList &items);

    DeviceIdentity m_identity;
    CameraAddress m_address;
    std::unique_ptr<SerialQueue> m_worker;   // every libgphoto2 call
    std::unique_ptr<SerialQueue> m_delivery; // every delegate notification
    std::unique_ptr<SerialQueue> m_watchdog; // time limits of requests that may hang
    // Worker only; shared so that a request left behind by its time limit
    // keeps its session until its call returns.
    std::shared_ptr<Session> m_session;
    std::atomic<qint64> m_deleteTimeLimit{60000}; // ms
    std::shared_ptr<DeviceHolders> m_holders; // worker only

    CatalogueDelivery m_catalogue;            // on m_delivery

    mutable std::mutex m_mutex;
    QHash<QString, std::shared_ptr<CameraItem>> m_byPath; // folders and files by device path

    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_removed{false};
    bool m_catalogueRead = false; // worker only
    int m_pollFailures = 0;       // worker only
    int m_unnamedFiles = 0;       // worker only
    bool m_pollScheduled = false; // worker only
};

} // namespace ic::gphoto
