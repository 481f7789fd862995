/*
 * Turns a libgphoto2 USB port into its device node, tries to open that node as libusb would, and
 * when it is refused, logs the node's owner, group and mode and returns a user-facing error.
 * noAccessError() drives this: port to bus and device numbers, numbers to node path, open attempt,
 * then stat() for the log line.
 */
#include "imagecapture/gphoto/DeviceAccess.h"

#include "imagecapture/Logging.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ic::gphoto {

namespace {

// Falls back to the numeric id when the lookup fails or finds no entry, including an entry too
// large for the 1024-byte buffer.
QString userName(uid_t uid)
{
    char buffer[1024];
    passwd entry;
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
    return QString::number(uid);
}

QString groupName(gid_t gid)
{
    char buffer[1024];
    group entry;
    group *found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->gr_name);
    return QString::number(gid);
}

} // namespace

std::optional<std::pair<int, int>> usbBusAndDevice(const QString &port)
{
    // Anchored at both ends, so "usb:001,004" gives (1, 4), while "usb:" alone or any other port
    // kind gives none.
    static const QRegularExpression usb(QStringLiteral("^usb:(\\d+),(\\d+)$"));
    const auto match = usb.match(port);
    if (!match.hasMatch())
        return std::nullopt;
    return std::pair{match.captured(1).toInt(), match.captured(2).toInt()};
}

QString usbDeviceNode(int bus, int device)
{
    // Bus 1, device 4 gives "/dev/bus/usb/001/004". Numbers are zero-padded to at least three
    // digits, and wider ones are kept whole.
    return QStringLiteral("/dev/bus/usb/%1/%2")
        .arg(bus, 3, 10, QLatin1Char('0'))
        .arg(device, 3, 10, QLatin1Char('0'));
}

QString usbDeviceNode(const QString &port)
{
    const auto usb = usbBusAndDevice(port);
    return usb ? usbDeviceNode(usb->first, usb->second) : QString();
}

int nodeOpenError(const char *node)
{
    // open() rather than access(): access() asks for the real user, the
    // kernel grants a node to the effective one.
    const int fd = ::open(node, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

std::optional<Error> noAccessError(const QString &port, int result)
{
    const QString node = usbDeviceNode(port);
    if (node.isEmpty())
        return std::nullopt;
    const QByteArray path = QFile::encodeName(node);
    const int error = nodeOpenError(path.constData());
    // Any other outcome (opens, missing node, busy) is not an access problem, so the session's own
    // failure stands.
    if (error != EACCES && error != EPERM)
        return std::nullopt;

    struct stat st {};
    // The mode is masked to permission and special bits and shown as four octal digits, for
    // example 0664.
    const QString owner = ::stat(path.constData(), &st) == 0
        ? QStringLiteral("owner %1, group %2, mode %3")
              .arg(userName(st.st_uid), groupName(st.st_gid))
              .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'))
        : QStringLiteral("owner unknown");
    qCWarning(lcDevice).noquote() << QStringLiteral(
        "%1: user %2 may not open %3 (%4; %5). The udev rules give a camera's node to the user logged in at "
        "the computer's own screen and to the plugdev group.")
        .arg(port, userName(::geteuid()), node, QString::fromLocal8Bit(std::strerror(error)), owner);
    return Error{result, QCoreApplication::translate(
                             "Zelk", "This computer does not let you use the device. Unplug it and plug it in again "
                                     "while you are logged in at this computer's own screen. If that does not help, "
                                     "ask whoever looks after this computer to add you to the \"plugdev\" group.")};
}

} // namespace ic::gphoto
