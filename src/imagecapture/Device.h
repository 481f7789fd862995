#pragma once

#include "imagecapture/CameraItem.h"
#include "imagecapture/Error.h"

#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ic {

class Device;
class CameraDevice;
class DeviceDelegate;

using CameraItemList = std::vector<std::shared_ptr<CameraItem>>;

// A device the browser reports. Whether it is a camera is whether it is a
// CameraDevice (dynamic_pointer_cast). Its properties may be read on any thread.
class Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device() = default;

    virtual std::optional<QString> persistentIDString() const = 0;
    virtual std::optional<QString> name() const = 0;
    virtual std::optional<QString> serialNumberString() const = 0;

protected:
    Device() = default;
};

// The outcome of a delete request: the items the device confirmed as deleted
// and those it could not delete. Compared by object identity.
struct DeleteResult {
    CameraItemList successful;
    CameraItemList failed;
};

// Failure reasons by reason key, in the order the device gave them.
using DeleteFailures = std::vector<std::pair<QString, std::shared_ptr<CameraItem>>>;
using DeleteFailedHandler = std::function<void(const DeleteFailures &failures)>;
using DeleteCompletion =
    std::function<void(const DeleteResult &result, std::optional<Error> error)>;

class CameraDevice : public Device {
public:
    // The camera holds its delegate weakly. Setting a delegate that takes
    // camera notifications (a CameraDeviceDelegate) sends it the whole current
    // catalogue as add notifications, then "catalogue complete" when the
    // catalogue has been read to its end.
    virtual std::shared_ptr<DeviceDelegate> delegate() const = 0;
    virtual void setDelegate(std::weak_ptr<DeviceDelegate> delegate) = 0;

    // The outcome comes as didOpenSession to the delegate of that moment.
    virtual void requestOpenSession() = 0;

    // True while files cannot be deleted (a locked or untrusted phone).
    virtual bool isLocked() const = 0;

    // Returns false when the request is refused at once (no progress); then
    // the handlers may still be called later or not at all. When accepted,
    // the completion is called once, on a thread of the service.
    virtual bool requestDeleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                                    DeleteFailedHandler deleteFailed,
                                    DeleteCompletion completion) = 0;
};

// Device-level notifications. Every notification is delivered on a thread of
// the service, never on the main thread, in the order the service produced them.
class DeviceDelegate {
public:
    virtual ~DeviceDelegate() = default;

    virtual void didOpenSession(const std::shared_ptr<Device> &, std::optional<Error>) {}
    virtual void didRemoveDevice(const std::shared_ptr<Device> &) {}
    virtual void didEncounterError(const std::shared_ptr<Device> &, std::optional<Error>) {}
};

// Camera notifications, sent only to a delegate that is a CameraDeviceDelegate.
class CameraDeviceDelegate : public DeviceDelegate {
public:
    virtual void didAddItems(const std::shared_ptr<CameraDevice> &, const CameraItemList &) {}
    virtual void didRemoveItems(const std::shared_ptr<CameraDevice> &, const CameraItemList &) {}
    virtual void didReceiveThumbnail(const std::shared_ptr<CameraDevice> &,
                                     std::optional<QImage> thumbnail,
                                     const std::shared_ptr<CameraItem> &item,
                                     std::optional<Error>)
    {
        Q_UNUSED(thumbnail);
        Q_UNUSED(item);
    }
    virtual void deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<CameraDevice> &) {}
};

} // namespace ic
