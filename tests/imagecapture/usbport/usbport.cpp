// A libgphoto2 port driver of type USB for tests: each "usb:BUS,DEV" port is
// a test peer listening on a Unix socket named "BUS-DEV" in the folder that
// ZELK_TEST_USB_DEVICES names. The peer plays the device's side of the USB
// pipes (bulk in and out, interrupt, control); this driver only carries the
// port calls to it, so the device may live in another process than the one
// that opens it (a test's child). Load it through IOLIBS, from a folder with
// no other USB driver: libgphoto2 keeps the first one it loads.
//
// Each call is one request and one answer on the socket, both framed by a
// 32-bit length:
//   request: op, arg, timeout in ms, payload
//   answer:  result, flags, payload
// Bulk reads ask the peer for more than libgphoto2 asks (it reads data of
// unknown length 512 bytes at a time) and keep the rest of that transfer
// here; a read never goes past the end of the device's transfer, as on USB.

#include <gphoto2/gphoto2-port-info-list.h>
#include <gphoto2/gphoto2-port-result.h>
#include <gphoto2/gphoto2-port.h>
// The header is C, and names a parameter "class".
extern "C" {
#define class usb_class
#include <gphoto2/gphoto2-port-library.h>
#undef class
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "usbport_protocol.h"

static_assert(zelk_usbport::ErrorNotSupported == GP_ERROR_NOT_SUPPORTED && zelk_usbport::ErrorTimeout == GP_ERROR_TIMEOUT
              && zelk_usbport::ErrorRead == GP_ERROR_IO_READ && zelk_usbport::ErrorClaim == GP_ERROR_IO_USB_CLAIM);

struct _GPPortPrivateLibrary
{
    int fd = -1;
    // The rest of the device's current bulk-in transfer, read ahead.
    std::vector<char> buffered;
    size_t bufferedAt = 0;
    bool transferEnds = false; // the buffered bytes end the transfer
    bool endsWithZeroPacket = false;
    bool zeroPacketPending = false;
};

namespace {

using namespace zelk_usbport;

std::string devicesFolder()
{
    const char *folder = std::getenv(DevicesVariable);
    return folder ? folder : "";
}

bool sendAll(int fd, const void *data, size_t size)
{
    const auto *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool receiveAll(int fd, void *data, size_t size, int timeoutMs)
{
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// One call to the peer. A peer that is gone is a device that is gone.
int call(GPPort *port, Op op, uint32_t arg, int timeoutMs, const void *payload, size_t payloadSize,
         std::vector<char> *answer, uint32_t *flags = nullptr)
{
    _GPPortPrivateLibrary *pl = port->pl;
    if (!pl || pl->fd < 0)
        return GP_ERROR_IO_USB_FIND;
    RequestHeader header{uint32_t(sizeof(RequestHeader) - 4 + payloadSize), uint32_t(op), arg, uint32_t(timeoutMs)};
    if (!sendAll(pl->fd, &header, sizeof header) || !sendAll(pl->fd, payload, payloadSize))
        return GP_ERROR_IO_USB_FIND;
    AnswerHeader reply{};
    // The peer answers within the timeout; the margin is for a peer that hangs.
    if (!receiveAll(pl->fd, &reply, sizeof reply, timeoutMs + 30000) || reply.length < sizeof reply - 4)
        return GP_ERROR_IO_USB_FIND;
    std::vector<char> data(reply.length - (sizeof reply - 4));
    if (!receiveAll(pl->fd, data.data(), data.size(), 30000))
        return GP_ERROR_IO_USB_FIND;
    if (answer)
        *answer = std::move(data);
    if (flags)
        *flags = reply.flags;
    return reply.result;
}

int usbInit(GPPort *port)
{
    port->pl = new _GPPortPrivateLibrary;
    return GP_OK;
}

int usbClose(GPPort *port)
{
    if (port->pl && port->pl->fd >= 0) {
        ::close(port->pl->fd);
        port->pl->fd = -1;
    }
    if (port->pl) {
        port->pl->buffered.clear();
        port->pl->bufferedAt = 0;
        port->pl->zeroPacketPending = false;
    }
    return GP_OK;
}

int usbExit(GPPort *port)
{
    usbClose(port);
    delete port->pl;
    port->pl = nullptr;
    return GP_OK;
}

int usbOpen(GPPort *port)
{
    GPPortInfo info;
    char *path = nullptr;
    if (gp_port_get_info(port, &info) < GP_OK || gp_port_info_get_path(info, &path) < GP_OK || !path)
        return GP_ERROR_BAD_PARAMETERS;
    unsigned bus = 0, device = 0;
    if (std::sscanf(path, "usb:%u,%u", &bus, &device) != 2)
        return GP_ERROR_IO_USB_FIND;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = devicesFolder() + "/" + socketName(bus, device);
    if (socketPath.size() >= sizeof address.sun_path)
        return GP_ERROR_IO_USB_FIND;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    usbClose(port);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return GP_ERROR_IO;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return GP_ERROR_IO_USB_FIND;
    }
    port->pl->fd = fd;
    // The interface is claimed, or another program holds the device.
    const int claimed = call(port, Op::Claim, 0, 5000, nullptr, 0, nullptr);
    if (claimed < GP_OK)
        usbClose(port);
    return claimed;
}

int usbWrite(GPPort *port, const char *bytes, int size)
{
    if (size < 0)
        return GP_ERROR_BAD_PARAMETERS;
    port->pl->zeroPacketPending = false;
    return call(port, Op::BulkOut, uint32_t(size), port->timeout, bytes, size_t(size), nullptr);
}

int usbRead(GPPort *port, char *bytes, int size)
{
    _GPPortPrivateLibrary *pl = port->pl;
    if (!pl || size < 0)
        return GP_ERROR_BAD_PARAMETERS;
    if (pl->zeroPacketPending) {
        // The transfer's data filled the last read exactly: its closing zero
        // length packet is what this read gets.
        pl->zeroPacketPending = false;
        return 0;
    }
    if (pl->bufferedAt >= pl->buffered.size()) {
        std::vector<char> answer;
        uint32_t flags = 0;
        const uint32_t wanted = std::max<uint32_t>(uint32_t(size), ReadAhead);
        const int result = call(port, Op::BulkIn, wanted, port->timeout, nullptr, 0, &answer, &flags);
        if (result < GP_OK)
            return result;
        pl->buffered = std::move(answer);
        pl->bufferedAt = 0;
        pl->transferEnds = flags & FlagTransferEnds;
        pl->endsWithZeroPacket = flags & FlagZeroPacket;
        if (pl->buffered.empty())
            return 0; // a zero length packet
    }
    const size_t left = pl->buffered.size() - pl->bufferedAt;
    const size_t n = std::min(left, size_t(size));
    std::memcpy(bytes, pl->buffered.data() + pl->bufferedAt, n);
    pl->bufferedAt += n;
    if (pl->bufferedAt == pl->buffered.size()) {
        pl->zeroPacketPending = pl->transferEnds && pl->endsWithZeroPacket && n == size_t(size);
        pl->buffered.clear();
        pl->bufferedAt = 0;
    }
    return int(n);
}

int usbCheckInt(GPPort *port, char *bytes, int size, int timeout)
{
    std::vector<char> answer;
    const int result = call(port, Op::InterruptIn, uint32_t(std::max(size, 0)), timeout, nullptr, 0, &answer);
    if (result < GP_OK)
        return result;
    const size_t n = std::min(answer.size(), size_t(std::max(size, 0)));
    std::memcpy(bytes, answer.data(), n);
    return int(n);
}

int usbUpdate(GPPort *port)
{
    // Settings take effect at once; there is no device side to them.
    std::memcpy(&port->settings, &port->settings_pending, sizeof port->settings);
    return GP_OK;
}

int usbFindDevice(GPPort *, int, int)
{
    // The peer is a class device: no vendor and product that a model names.
    return GP_ERROR_IO_USB_FIND;
}

int usbFindDeviceByClass(GPPort *port, int usbClass, int subclass, int protocol)
{
    if (usbClass != 6 || (subclass != -1 && subclass != 1) || (protocol != -1 && protocol != 1))
        return GP_ERROR_IO_USB_FIND;
    port->settings.usb.config = 1;
    port->settings.usb.interface = 0;
    port->settings.usb.altsetting = 0;
    port->settings.usb.inep = 0x81;
    port->settings.usb.outep = 0x02;
    port->settings.usb.intep = 0x83;
    port->settings.usb.maxpacketsize = int(MaxPacket);
    port->settings_pending = port->settings;
    return GP_OK;
}

int usbClearHalt(GPPort *port, int endpoint)
{
    port->pl->buffered.clear();
    port->pl->bufferedAt = 0;
    return call(port, Op::ClearHalt, uint32_t(endpoint), 5000, nullptr, 0, nullptr);
}

int usbClassRead(GPPort *port, int request, int, int, char *bytes, int size)
{
    std::vector<char> answer;
    const int result = call(port, Op::ClassIn, uint32_t(request), port->timeout, nullptr, 0, &answer);
    if (result < GP_OK)
        return result;
    const size_t n = std::min(answer.size(), size_t(std::max(size, 0)));
    std::memcpy(bytes, answer.data(), n);
    return int(n);
}

int usbClassWrite(GPPort *port, int request, int, int, char *bytes, int size)
{
    return call(port, Op::ClassOut, uint32_t(request), port->timeout, bytes, size_t(std::max(size, 0)), nullptr);
}

int usbReset(GPPort *port)
{
    return call(port, Op::ClassOut, RequestDeviceReset, port->timeout, nullptr, 0, nullptr);
}

} // namespace

extern "C" {

GPPortType gp_port_library_type()
{
    return GP_PORT_USB;
}

int gp_port_library_list(GPPortInfoList *list)
{
    // Any "usb:BUS,DEV" resolves to this driver, listed or not: a device
    // that is gone then fails to open, as on a real bus.
    GPPortInfo info;
    if (gp_port_info_new(&info) < GP_OK)
        return GP_ERROR_NO_MEMORY;
    gp_port_info_set_type(info, GP_PORT_USB);
    gp_port_info_set_name(info, "");
    gp_port_info_set_path(info, "^usb:");
    gp_port_info_list_append(list, info);

    const std::string folder = devicesFolder();
    DIR *dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
    if (!dir)
        return GP_OK;
    std::vector<std::string> paths;
    while (const dirent *entry = ::readdir(dir)) {
        unsigned bus = 0, device = 0;
        char end = 0;
        if (std::sscanf(entry->d_name, "%3u-%3u%c", &bus, &device, &end) == 2) {
            char path[32];
            std::snprintf(path, sizeof path, "usb:%03u,%03u", bus, device);
            paths.push_back(path);
        }
    }
    ::closedir(dir);
    std::sort(paths.begin(), paths.end());
    for (const std::string &path : paths) {
        if (gp_port_info_new(&info) < GP_OK)
            return GP_ERROR_NO_MEMORY;
        gp_port_info_set_type(info, GP_PORT_USB);
        gp_port_info_set_name(info, "Universal Serial Bus");
        gp_port_info_set_path(info, path.c_str());
        const int appended = gp_port_info_list_append(list, info);
        if (appended < GP_OK)
            return appended;
    }
    return GP_OK;
}

GPPortOperations *gp_port_library_operations()
{
    auto *ops = static_cast<GPPortOperations *>(std::calloc(1, sizeof(GPPortOperations)));
    if (!ops)
        return nullptr;
    ops->init = usbInit;
    ops->exit = usbExit;
    ops->open = usbOpen;
    ops->close = usbClose;
    ops->read = usbRead;
    ops->check_int = usbCheckInt;
    ops->write = usbWrite;
    ops->update = usbUpdate;
    ops->find_device = usbFindDevice;
    ops->find_device_by_class = usbFindDeviceByClass;
    ops->clear_halt = usbClearHalt;
    ops->msg_class_read = usbClassRead;
    ops->msg_class_write = usbClassWrite;
    ops->reset = usbReset;
    return ops;
}

} // extern "C"
