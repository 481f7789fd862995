#include "imagecapture/gphoto/DeviceHolders.h"

#include "imagecapture/Logging.h"
#include "imagecapture/gphoto/DeviceAccess.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ic::gphoto {

namespace {

// `gio mount -li` alone waits half a second for the desktop's mounts.
constexpr int ListTimeoutMs = 5000;
constexpr int UnmountTimeoutMs = 15000;

QString tr(const char *text)
{
    return QCoreApplication::translate("Zelk", text);
}

// How long a helper killed past its deadline may take to end.
constexpr auto KillGrace = std::chrono::seconds(1);

// Helpers that had not ended when they were given up on.
std::mutex &leftHelpersMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<pid_t> &leftHelpers()
{
    static std::vector<pid_t> pids;
    return pids;
}

void reapLeftHelpers()
{
    std::lock_guard lock(leftHelpersMutex());
    auto &pids = leftHelpers();
    pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; }),
               pids.end());
}

// Reaps the child by the deadline; false when it has not ended by then.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int *status)
{
    for (;;) {
        const pid_t reaped = ::waitpid(pid, status, WNOHANG);
        if (reaped == pid)
            return true;
        if (reaped < 0 && errno != EINTR)
            return true; // not ours to wait for (any more)
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the `gio` tool; its standard output, or none when it is missing,
// hangs or fails. Spawned directly rather than through QProcess, whose
// notifiers need a Qt event loop that the camera's worker does not run.
std::optional<QString> runGio(const QStringList &arguments, int timeoutMs)
{
    std::vector<QByteArray> storage{QByteArrayLiteral("gio")};
    for (const QString &argument : arguments)
        storage.push_back(argument.toUtf8());
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "gio", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt; // no gio on this system
    }

    QByteArray output;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd{out[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, n);
    }
    ::close(out[0]);
    // Its output may end long before it does (a helper stuck on the device
    // after closing its output): its end is waited for within the same
    // deadline, then it is killed, and one that even then does not end (stuck
    // in the kernel) is left to be reaped by a later call.
    reapLeftHelpers();
    int status = 0;
    bool ended = !timedOut && waitUntil(pid, deadline, &status);
    if (!ended) {
        timedOut = true;
        ::kill(pid, SIGKILL);
        ended = waitUntil(pid, std::chrono::steady_clock::now() + KillGrace, &status);
        if (!ended) {
            std::lock_guard lock(leftHelpersMutex());
            leftHelpers().push_back(pid);
        }
    }
    if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        qCWarning(lcDevice).noquote() << "gio" << arguments.join(u' ')
                                      << (timedOut ? "did not finish in time" : "failed");
        return std::nullopt;
    }
    return QString::fromUtf8(output);
}

// The name of a process of this user that has the device node open.
std::optional<QString> processHolding(const std::filesystem::path &node)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string self = std::to_string(::getpid());
    for (const auto &proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        std::error_code fdError;
        for (const auto &fd : fs::directory_iterator(proc.path() / "fd", fdError)) {
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError) != node)
                continue;
            QFile comm(QString::fromStdString((proc.path() / "comm").string()));
            if (comm.open(QIODevice::ReadOnly))
                return QString::fromUtf8(comm.readAll()).trimmed();
            return QString::fromStdString(pid);
        }
    }
    return std::nullopt;
}

class DesktopHolders : public DeviceHolders {
public:
    std::optional<DeviceHolder> holderOf(const CameraAddress &address) override
    {
        const auto usb = usbBusAndDevice(address.port);
        if (!usb)
            return std::nullopt;
        if (const auto listing = runGio({QStringLiteral("mount"), QStringLiteral("-li")}, ListTimeoutMs)) {
            if (auto mount = gphotoMountIn(*listing, usb->first, usb->second))
                return mount;
        }
        if (auto process = processHolding(usbDeviceNode(usb->first, usb->second).toStdString()))
            return DeviceHolder{tr("Another program (%1)").arg(*process), QString()};
        return std::nullopt;
    }

    bool release(const DeviceHolder &holder) override
    {
        if (holder.mountUri.isEmpty())
            return false;
        return runGio({QStringLiteral("mount"), QStringLiteral("-u"), holder.mountUri}, UnmountTimeoutMs).has_value();
    }
};

} // namespace

std::shared_ptr<DeviceHolders> desktopHolders()
{
    return std::make_shared<DesktopHolders>();
}

std::optional<DeviceHolder> gphotoMountIn(const QString &listing, int bus, int dev)
{
    const QString node = usbDeviceNode(bus, dev);
    // Older gvfs names the mount after the port instead of the device.
    const QString portInUri = QStringLiteral("[usb:%1,%2]")
                                  .arg(bus, 3, 10, QLatin1Char('0'))
                                  .arg(dev, 3, 10, QLatin1Char('0'));
    static const QRegularExpression mountLine(QStringLiteral("^(\\s*)Mount\\(\\d+\\): (.*) -> (\\S+)$"));

    // A volume of the gphoto2 monitor, with the device node among its ids and
    // its mount nested below it; or a mount on its own.
    struct Block {
        bool gphoto = false;
        bool ours = false;
        QString name;
        QString uri;
    };
    std::optional<DeviceHolder> found;
    Block block;
    int volumeIndent = -1;
    auto settle = [&] {
        if (!found && block.gphoto && block.ours && !block.uri.isEmpty())
            found = DeviceHolder{tr("The desktop's file manager (gvfs, \"%1\")").arg(block.name), block.uri};
        block = Block{};
    };
    for (const QString &line : listing.split(u'\n')) {
        const QString text = line.trimmed();
        if (text.startsWith(QLatin1String("Volume("))) {
            settle();
            volumeIndent = line.indexOf(text);
            block.name = text.section(QStringLiteral(": "), 1);
        } else if (const auto m = mountLine.match(line); m.hasMatch()) {
            if (volumeIndent < 0 || m.captured(1).size() <= volumeIndent) {
                settle(); // a mount with no volume
                volumeIndent = -1;
                block.name = m.captured(2);
            }
            block.uri = m.captured(3);
            if (block.uri.startsWith(QLatin1String("gphoto2://")))
                block.gphoto = true;
            if (block.uri.contains(portInUri))
                block.ours = true;
        } else if (text.startsWith(QLatin1String("Type:")) && text.contains(QLatin1String("GPhoto2"))) {
            block.gphoto = true;
        } else if (text.startsWith(QLatin1String("unix-device:")) && text.contains(u'\'' + node + u'\'')) {
            block.ours = true;
        }
    }
    settle();
    return found;
}

} // namespace ic::gphoto
