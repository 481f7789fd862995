#include "imagecapture/gphoto/GPhotoLibrary.h"

#include <gphoto2/gphoto2-abilities-list.h>
#include <gphoto2/gphoto2-port-info-list.h>
#include <gphoto2/gphoto2-port-log.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace ic::gphoto {

namespace {

// Who is inside libgphoto2: any number of callers, or one tap alone. A tap
// that waits keeps new callers out, so that it is not starved by a stream of
// downloads on another camera.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int callers = 0; // threads inside the library, each counted once
    bool tapped = false;
    int tapsWaiting = 0;
};

Gate &gate()
{
    static Gate g;
    return g;
}

// Per thread: how deep its LibraryCalls nest (a thread is counted among the
// callers while it is above 0), and whether it holds the tap.
thread_local int t_inside = 0;
thread_local bool t_tapping = false;

// Whether a tap at Data depth listens: only then are hex dumps made.
std::atomic<bool> dataHeard{false};

} // namespace

void GPhotoLibrary::start()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gp_init_localedir("/dev/null");
        gp_port_init_localedir("/dev/null");
        std::signal(SIGPIPE, SIG_IGN);
        keepStandardInputTaken();
    });
}

void GPhotoLibrary::keepStandardInputTaken()
{
    if (::fcntl(0, F_GETFD) == -1 && errno == EBADF) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd > 0)
            ::close(fd); // 0 was taken again meanwhile
    }
}

namespace {
// Before main(), so before any thread; see GPhotoLibrary.h.
const bool startedBeforeMain = (GPhotoLibrary::start(), true);
} // namespace

LibraryCall::LibraryCall()
{
    if (t_inside++ > 0)
        return;
    Gate &g = gate();
    std::unique_lock lock(g.mutex);
    // A thread that holds the tap has the library to itself already.
    if (!t_tapping)
        g.changed.wait(lock, [&] { return !g.tapped && g.tapsWaiting == 0; });
    ++g.callers;
}

LibraryCall::~LibraryCall()
{
    if (--t_inside > 0)
        return;
    Gate &g = gate();
    {
        std::lock_guard lock(g.mutex);
        --g.callers;
    }
    g.changed.notify_all();
}

struct LogTapAccess {
    static void onLog(GPLogLevel level, const char *, const char *text, void *data)
    {
        static_cast<LogTap *>(data)->heard(int(level), text);
    }
};

LogTap::LogTap(Depth depth, std::chrono::steady_clock::time_point deadline)
    : m_depth(depth)
{
    Gate &g = gate();
    std::unique_lock lock(g.mutex);
    // A thread that is inside the library itself counts once among the
    // callers; it waits for the others only.
    const int own = t_inside > 0 ? 1 : 0;
    ++g.tapsWaiting;
    const bool alone = g.changed.wait_until(lock, deadline, [&] { return !g.tapped && g.callers == own; });
    --g.tapsWaiting;
    if (!alone) {
        lock.unlock();
        g.changed.notify_all(); // callers held back by this wait may go on
        return;
    }
    g.tapped = true;
    t_tapping = true;
    lock.unlock();
    m_id = gp_log_add_func(GP_LOG_DATA, &LogTapAccess::onLog, this);
    m_listening = m_id >= 0;
    if (!m_listening)
        stopListening();
    else if (m_depth == Depth::Data)
        dataHeard.store(true);
}

LogTap::~LogTap()
{
    stopListening();
}

// The call being tapped holds a LibraryCall of its own, which counts the
// thread among the callers for as long as it is inside the library.
void LogTap::stopListening()
{
    if (m_id >= 0) {
        dataHeard.store(false);
        gp_log_remove_func(m_id);
    }
    m_id = -1;
    m_listening = false;
    if (!t_tapping)
        return;
    Gate &g = gate();
    {
        std::lock_guard lock(g.mutex);
        g.tapped = false;
    }
    t_tapping = false;
    g.changed.notify_all();
}

// Every call into the library holds the gate, so while the function is
// installed only the tapping thread is inside it and this runs there.
void LogTap::heard(int level, const char *text)
{
    // A call some other thread made outside the gate is not this tap's to
    // hear; checked by the thread's own flag, before any of the tap's state.
    if (!t_tapping || !m_listening || !text)
        return;
    if (level == GP_LOG_DATA && m_depth != Depth::Data)
        return;
    m_lines.push_back(LogLine{level, std::string(text)});
    // Removing the function from inside it is safe: the library's loop reads
    // the count again after each call and finds none left.
    if (m_watcher && m_watcher(m_lines.back()))
        stopListening();
}

} // namespace ic::gphoto

// Stands in for libgphoto2's own (see GPhotoLibrary.h). The message is
// formatted here, since a variable argument list cannot be passed on.
extern "C" void gp_log_data(const char *domain, const char *data, unsigned int size, const char *format, ...)
{
    if (!ic::gphoto::dataHeard.load())
        return;
    using Dump = void (*)(const char *, const char *, unsigned int, const char *, ...);
    static const auto library = reinterpret_cast<Dump>(::dlsym(RTLD_NEXT, "gp_log_data"));
    if (!library)
        return;
    va_list args;
    va_start(args, format);
    char *message = nullptr;
    const int length = ::vasprintf(&message, format, args);
    va_end(args);
    if (length < 0)
        return;
    library(domain, data, size, "%s", message);
    std::free(message);
}
