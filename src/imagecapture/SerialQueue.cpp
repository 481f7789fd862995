#include "imagecapture/SerialQueue.h"

#include <algorithm>
#include <deque>


#include <pthread.h>

namespace ic {

struct SerialQueue::State {
    QString name;
    mutable std::mutex mutex;
    std::condition_variable wake;
    // Keyed by due time, then by posting order, so equal times run FIFO.
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks;
    std::deque<std::function<void()>> background; // newest at the back

    std::uint64_t sequence = 0;
    std::uint64_t generation = 0; // the serving thread's; older threads end after their task
    std::thread::id serving;
    bool running = false;
    bool stopping = false;
    bool draining = false; // finish(): run what is queued, due or not, then end
    int abandoned = 0;     // abandoned tasks still running
    std::function<void()> abandonedEnded;
};

SerialQueue::SerialQueue(QString name)
    : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
    m_thread = std::thread([state = m_state] { run(state, 0); });
}

SerialQueue::~SerialQueue()
{
    stop();
}

void SerialQueue::post(std::function<void()> task, Lane lane)
{
    if (lane == Lane::Normal) {
        postAfter(std::chrono::milliseconds(0), std::move(task));
        return;
    }
    // Held here: once the lock is let go, the task may run and release the
    // queue's owner, and this queue with it.
    const std::shared_ptr<State> state = m_state;
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping && !state->draining)
            return;
        state->background.push_back(std::move(task));
    }
    state->wake.notify_one();
}

std::uint64_t SerialQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task)
{
    const std::shared_ptr<State> state = m_state; // as in post()
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        id = state->sequence++;
        if (state->stopping && !state->draining)
            return id;
        state->tasks.emplace(std::make_pair(Clock::now() + delay, id), std::move(task));
    }
    state->wake.notify_one();
    return id;
}

bool SerialQueue::cancel(std::uint64_t id)
{
    std::function<void()> dropped;
    std::lock_guard lock(m_state->mutex);
    const auto found = std::find_if(m_state->tasks.begin(), m_state->tasks.end(),
                                    [id](const auto &entry) { return entry.first.second == id; });
    if (found == m_state->tasks.end())
        return false;
    dropped = std::move(found->second);
    m_state->tasks.erase(found);
    return true;
}

bool SerialQueue::isIdle() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tasks.empty() && m_state->background.empty() && !m_state->running;
}

bool SerialQueue::isCurrentThread() const
{
    std::lock_guard lock(m_state->mutex);
    return std::this_thread::get_id() == m_state->serving;
}

bool SerialQueue::isStopping() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->stopping;
}

std::thread SerialQueue::takeThread()
{
    std::lock_guard lock(m_threadMutex);
    return std::move(m_thread);
}

bool SerialQueue::abandonRunningTask()
{
    std::lock_guard threadLock(m_threadMutex);
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->running || m_state->stopping || !m_thread.joinable())
            return false;
        const std::uint64_t generation = ++m_state->generation;
        ++m_state->abandoned;
        m_state->running = false;
        m_state->serving = {};
        m_thread.detach(); // ends by itself once its task returns
        m_thread = std::thread([state = m_state, generation] { run(state, generation); });
    }
    m_state->wake.notify_all();
    return true;
}

int SerialQueue::abandonedTasks() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->abandoned;
}

void SerialQueue::setAbandonedTaskEnded(std::function<void()> ended)
{
    std::lock_guard lock(m_state->mutex);
    m_state->abandonedEnded = std::move(ended);
}

void SerialQueue::stop()
{
    decltype(m_state->tasks) dropped;
    decltype(m_state->background) droppedBackground;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
        // After finish() the queued tasks are promised to run: keep them.
        if (!m_state->draining) {
            dropped.swap(m_state->tasks);
            droppedBackground.swap(m_state->background);
        }
    }
    m_state->wake.notify_all();
    const bool own = isCurrentThread();
    if (std::thread thread = takeThread(); thread.joinable()) {
        if (own)
            thread.detach(); // the owner was released inside one of its own tasks
        else
            thread.join();
    }
    // The dropped tasks are released last, outside the lock: they may hold the
    // last reference to the queue's owner, whose destruction ends this queue.
}

void SerialQueue::finish()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->stopping)
            m_state->draining = true;
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    const bool own = isCurrentThread();
    std::thread thread = takeThread();
    if (!thread.joinable())
        return;
    if (own)
        thread.detach(); // the thread drains the rest after the running task
    else
        thread.join();
}

void SerialQueue::run(const std::shared_ptr<State> &state, std::uint64_t generation)
{
    const QByteArray threadName = state->name.left(15).toUtf8();
    pthread_setname_np(pthread_self(), threadName.constData());
    std::unique_lock lock(state->mutex);
    if (state->generation != generation)
        return;
    state->serving = std::this_thread::get_id();
    for (;;) {
        if (state->stopping && (!state->draining || (state->tasks.empty() && state->background.empty()))) {
            state->draining = false; // later posts are dropped, not left waiting
            return;
        }
        std::function<void()> task;
        const bool due = !state->tasks.empty()
            && (state->draining || state->tasks.begin()->first.first <= Clock::now());
        if (due) {
            auto first = state->tasks.begin();
            task = std::move(first->second);
            state->tasks.erase(first);
        } else if (!state->background.empty()) {
            task = std::move(state->background.back());
            state->background.pop_back();
        } else if (state->tasks.empty()) {
            state->wake.wait(lock);
            continue;
        } else {
            // A copy: cancel() may drop that task while this thread waits.
            const Clock::time_point due = state->tasks.begin()->first.first;
            state->wake.wait_until(lock, due);
            continue;
        }
        state->running = true;
        lock.unlock();
        task();
        task = nullptr; // release captures before the queue counts as idle
        lock.lock();
        if (state->generation != generation) {
            // Abandoned: a newer thread serves the queue.
            --state->abandoned;
            const std::function<void()> ended = state->abandonedEnded;
            lock.unlock();
            if (ended)
                ended();
            return;
        }
        state->running = false;
    }
}

} // namespace ic
