#pragma once

#include "imagecapture/SerialQueue.h"

#include <QtGlobal>

namespace ic {

// Builds with thread checks (Debug, and the sanitizer build) stop at the
// first access to a queue's state from a thread that does not own it.
inline constexpr bool ThreadChecks =
#ifdef ZELK_THREAD_CHECKS
    true;
#else
    false;
#endif

// State that belongs to the thread of one SerialQueue: reached from the
// queue's tasks through get(), and from elsewhere only at the two moments
// when the queue's thread provably leaves it alone.
template <typename T>
class QueueOwned {
public:
    explicit QueueOwned(const SerialQueue &queue)
        : m_queue(queue)
    {
    }
    QueueOwned(const QueueOwned &) = delete;
    QueueOwned &operator=(const QueueOwned &) = delete;

    // From a task of the queue. Once the queue is stopping, also from a task
    // it left running (SerialQueue::abandonRunningTask()): no later task
    // comes to share the state with it.
    T &get()
    {
        if constexpr (ThreadChecks) {
            if (!m_queue.isCurrentThread() && !m_queue.isStopping())
                qFatal("state of the queue's thread reached from another thread");
        }
        return m_value;
    }

    // Once the queue has stopped with no task left running, or from its own
    // last task: no task touches the state any more.
    T &afterStop()
    {
        if constexpr (ThreadChecks) {
            if (!m_queue.isIdle() && !m_queue.isCurrentThread())
                qFatal("state of the queue's thread reached while a task of it runs");
        }
        return m_value;
    }

    // From another thread, while the queue's running task waits, outside the
    // state, for a lock the caller holds; that task takes the lock back
    // before it looks at the state again. The caller names the lock.
    template <typename Lock>
    T &whileTaskWaitsFor(const Lock &held)
    {
        if constexpr (ThreadChecks) {
            if (!held.ownsLock() || m_queue.isCurrentThread())
                qFatal("state of the queue's thread taken over without the lock its task waits for");
        }
        return m_value;
    }

private:
    const SerialQueue &m_queue;
    T m_value{};
};

} // namespace ic
