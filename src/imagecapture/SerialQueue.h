#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace ic {

// A worker thread that runs posted tasks one at a time, in the order they
// are due. Each device of a backend owns one, so that every call on a device
// and every notification it sends happens off the main thread and in order.
//
// Tasks posted to the background lane (thumbnails) run only while no other
// task is due, newest first: a grid asks for the tiles in view last, and a
// download never waits behind a screenful of thumbnails.
class SerialQueue {
public:
    enum class Lane { Normal, Background };

    explicit SerialQueue(QString name);
    ~SerialQueue();

    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    void post(std::function<void()> task, Lane lane = Lane::Normal);
    // Returns an id for cancel().
    std::uint64_t postAfter(std::chrono::milliseconds delay, std::function<void()> task);
    // Drops a task of postAfter() that has not started, releasing its
    // captures outside the lock; false when it has started, run or was dropped.
    // For time limits whose request ended first.
    bool cancel(std::uint64_t id);

    // No task is queued, due later, or running.
    bool isIdle() const;
    bool isCurrentThread() const;
    // stop() or finish() was called: no task is taken up from now on but
    // those finish() runs.
    bool isStopping() const;

    // Drops the tasks not yet started (unless finish() was called first) and
    // ends the thread once the running task has returned. Called by the destructor.
    void stop();
    // Runs every task still queued at once, whatever its due time, then ends
    // the thread: for owners whose queued tasks carry completions that must
    // still be answered. Tasks posted after the thread has ended are dropped.
    void finish();

    // For a task stuck in a call that cannot be interrupted: the task is left
    // to end on its thread, unwaited for, and a new thread serves the queue
    // from now on. The abandoned task must touch nothing the later ones use.
    // No effect (false) when no task is running or the queue is stopping.
    bool abandonRunningTask();
    // Abandoned tasks whose call has not returned yet.
    int abandonedTasks() const;
    // Called on an abandoned task's thread once the task has returned and its
    // captures are released, with no lock held; set before any task is
    // abandoned.
    void setAbandonedTaskEnded(std::function<void()> ended);

private:
    using Clock = std::chrono::steady_clock;
    struct State;
    static void run(const std::shared_ptr<State> &state, std::uint64_t generation);
    std::thread takeThread();

    // Shared with the thread, which may outlive the queue when the queue's
    // owner is released by one of the queue's own tasks.
    std::shared_ptr<State> m_state;
    std::mutex m_threadMutex; // m_thread is replaced by abandonRunningTask()
    std::thread m_thread;
};

} // namespace ic
