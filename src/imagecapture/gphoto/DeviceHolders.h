#pragma once

// Other programs that hold a device Zelk wants to open. A GNOME desktop's
// gphoto2 volume monitor mounts every camera and phone as it is plugged in
// and keeps it claimed, so the session fails until that mount lets go.

#include <QString>

#include <memory>
#include <optional>

namespace ic::gphoto {

struct CameraAddress;

struct DeviceHolder {
    QString program;  // how the user knows it, for the error text
    QString mountUri; // the desktop mount to unmount; empty when none can be
};

class DeviceHolders {
public:
    virtual ~DeviceHolders() = default;
    // Who holds the device at this address, if anyone can be found.
    virtual std::optional<DeviceHolder> holderOf(const CameraAddress &address) = 0;
    // Asks the holder to let go; true when it did. Blocks, so it runs on the
    // camera's worker, never on the main thread.
    virtual bool release(const DeviceHolder &holder) = 0;
};

// The desktop's gphoto2 mounts (listed and unmounted with the `gio` tool),
// else any process of this user that has the USB device open.
std::shared_ptr<DeviceHolders> desktopHolders();

// The gphoto2 mount of the USB device at bus/dev in the text `gio mount -li`
// prints, if there is one.
std::optional<DeviceHolder> gphotoMountIn(const QString &listing, int bus, int dev);

} // namespace ic::gphoto
