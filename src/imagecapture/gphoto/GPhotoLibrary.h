#pragma once

// libgphoto2's process-wide state, and the one place that owns it.
//
// What the library keeps for the whole process, and what Zelk guarantees
// about each:
//
// - Its words. Some are read (a device's refusal, an event's kind); the rest
//   go to the log. They stay English whatever the user's language: the
//   library's message catalogues are pointed at a folder that cannot exist
//   before its first use, which would bind them for good.
// - SIGPIPE. The library writes to PTP/IP sockets with write(); a device that
//   dropped its connection must make the write fail, not end the process. The
//   signal is ignored for the whole process.
// - Descriptor 0. libgphoto2 2.5.30 closes descriptor 0, which it never
//   opened, when a PTP/IP camera exits and again when it is freed. 0 is kept
//   taken by /dev/null from start-up on, and again after every exit
//   (keepStandardInputTaken), so the stray close never hits a file of ours.
// - Its log-function list, which every thread inside the library reads
//   without a lock. A log function is added or removed only by a LogTap, and
//   only while no other thread is inside the library: every call into
//   libgphoto2 is made under a LibraryCall (shared), and a LogTap holds the
//   library alone. No log function is installed otherwise: while one is, the
//   library formats each hex dump of every packet it reads a second time.
// - Its hex dumps. libgphoto2 dumps every block it reads from a device into
//   text before it looks whether anyone listens: on a USB download, a third
//   of the processor time of the read, between one request and the next.
//   The backend defines gp_log_data itself, which the dynamic linker binds
//   in place of the library's own for the library's calls too; it hands the
//   block to the library's formatter only while a tap at Data depth listens.
//
// All of this is set up by GPhotoLibrary::start(), which runs during the
// start-up of every program that links the backend, before main() and so
// before any thread; main() calls it again (it does nothing the second time),
// so that the order is written down where the program begins.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ic::gphoto {

class GPhotoLibrary {
public:
    static void start();
    // After a PTP/IP camera exits or is freed: descriptor 0 taken again.
    static void keepStandardInputTaken();
};

// Held by a thread for as long as it is inside libgphoto2, a call made under
// a LogTap included. Nests.
class LibraryCall {
public:
    LibraryCall();
    ~LibraryCall();
    LibraryCall(const LibraryCall &) = delete;
    LibraryCall &operator=(const LibraryCall &) = delete;
};

// Runs one call into libgphoto2 under a LibraryCall, and returns its result.
template<typename Call>
auto inLibrary(Call &&call)
{
    const LibraryCall inside;
    return call();
}

// What libgphoto2 logged on the tapping thread: the level and the text, a
// hex dump included.
struct LogLine {
    int level = 0; // GPLogLevel
    std::string text;
};

// Listens to libgphoto2's log while the thread that made it calls into the
// library, with the library to itself: it waits until no other thread is
// inside libgphoto2 (at most until the deadline), and keeps every other
// thread out until it ends or lets go.
class LogTap {
public:
    enum class Depth {
        Requests, // debug lines and errors: the requests a call sends, and how they failed
        Data,     // those and the hex dumps of what the device sent
    };
    LogTap(Depth depth, std::chrono::steady_clock::time_point deadline);
    ~LogTap();
    LogTap(const LogTap &) = delete;
    LogTap &operator=(const LogTap &) = delete;

    // False when other threads stayed inside the library until the deadline:
    // nothing is listened to then, and the caller must not rely on the log.
    bool listening() const { return m_listening; }
    const std::vector<LogLine> &lines() const { return m_lines; }
    void clear() { m_lines.clear(); }

    // Called with each line as it is logged, on the tapping thread inside
    // libgphoto2. Returning true ends the listening there: the log function
    // goes, other threads may enter the library again, and the rest of the
    // call runs as any other call does.
    void watch(std::function<bool(const LogLine &)> watcher) { m_watcher = std::move(watcher); }

private:
    friend struct LogTapAccess;
    void heard(int level, const char *text);
    void stopListening();

    Depth m_depth;
    bool m_listening = false;
    int m_id = -1;
    std::vector<LogLine> m_lines;
    std::function<bool(const LogLine &)> m_watcher;
};

} // namespace ic::gphoto
