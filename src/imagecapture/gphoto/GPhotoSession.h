#pragma once

// Internal to GPhotoCamera: a session with the device, and what opens one.

#include "imagecapture/Error.h"
#include "imagecapture/gphoto/DeviceHolders.h"
#include "imagecapture/gphoto/GPhotoCamera.h"
#include "imagecapture/gphoto/GPhotoLibrary.h"
#include "imagecapture/gphoto/GPhotoSupport.h"
#include "imagecapture/gphoto/PtpLog.h"

#include <memory>
#include <optional>

namespace ic {
class SerialQueue;
}

namespace ic::gphoto {

// The library's handle of a device, and what this session knows of it.
// Whoever holds a Session may call into libgphoto2 with it: the camera's
// worker holds the current one, and a request left behind by its time limit
// keeps its own until its call returns. It ends with its last holder.
struct Session {
    ::Camera *camera = nullptr;
    Context context;
    bool isPtp = false;
    bool isNetwork = false;
    PtpTransport transport = PtpTransport::Usb;
    bool eventsSupported = true;
    // The driver's raw-operation setting, read once per session (none on a
    // driver without it): how a delete names its object and asks the device.
    CameraWidget *opcodeWidget = nullptr;
    bool opcodeWidgetLooked = false;

    // The raw-operation setting, looked up on first use; null on a driver
    // without one.
    CameraWidget *opcode();

    // What one operation sent through that setting came to: the library's
    // result, and the device's answer as a tap heard it (none without one).
    struct Exchange {
        int result = GP_OK;
        PtpAnswer answer;
        bool answered() const { return answer.response.has_value(); }
        bool ok() const { return answer.response == PtpOk; }
    };
    // Sends one operation; call with opcode() set. With a tap, its lines are
    // those of this operation alone.
    Exchange ask(LogTap *tap, std::uint16_t code, std::initializer_list<quint32> params);

    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();
};

// Opens sessions with one device. It holds only what is fixed when the
// camera is made, so it may open one on any thread: a request left to
// itself past its time limit may still be opening one while the worker's
// new thread opens another.
class SessionOpener {
public:
    // The worker's queue tells whether a call of ours, left to itself, may
    // still hold the device; without holders, the desktop's own.
    SessionOpener(CameraAddress address, QString persistentId, std::shared_ptr<DeviceHolders> holders,
                  const SerialQueue &worker);

    // A new session; null, with the error, when it cannot be had. A renewal
    // (the catalogue was read on an earlier session) is logged as one.
    std::shared_ptr<Session> open(bool renewal, std::optional<Error> *error) const;

private:
    const CameraAddress m_address;
    const QString m_persistentId;
    const std::shared_ptr<DeviceHolders> m_holders;
    const SerialQueue &m_worker;
};

} // namespace ic::gphoto
