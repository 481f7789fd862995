#pragma once

// Whether this user may open a USB device at all. The kernel refuses the
// device node to anyone the udev rules did not give it to (Debian's
// libgphoto2 rules give cameras and phones to the person logged in at the
// computer's own screen, and to the "plugdev" group), and libgphoto2 then
// reports a plain I/O error, as for any device that does not answer.

#include "imagecapture/Error.h"

#include <QString>

#include <optional>
#include <utility>

namespace ic::gphoto {

// The bus and device numbers of a libgphoto2 USB port "usb:BBB,DDD"; none
// for any other port.
std::optional<std::pair<int, int>> usbBusAndDevice(const QString &port);
// The device node of a bus and device, "/dev/bus/usb/BBB/DDD".
QString usbDeviceNode(int bus, int device);
// The device node of a libgphoto2 USB port; empty for any other port.
QString usbDeviceNode(const QString &port);

// The errno of opening a node for reading and writing, as libusb opens it;
// 0 when it opens. Only calls open() and close(), so a child process may use
// it between fork() and exec().
int nodeOpenError(const char *node);

// For a session on this port that failed with `result`: an error of its own
// when this user may not open the device's node, with the cause logged; none
// when the node opens, is missing, or the port is not a USB device.
std::optional<Error> noAccessError(const QString &port, int result);

} // namespace ic::gphoto
