#include "imagecapture/SerialQueue.h"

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
    bool running = false;
    bool stopping = false;
    bool draining = false; // finish(): run what is queued, due or not, then end
};

SerialQueue::SerialQueue(QString name)
    : m_state(std::make_shared<State>())
{
    m_state->name = std::move(name);
    m_thread = std::thread([state = m_state] { run(state); });
}

SerialQueue::~SerialQueue()
{
    stop();
}

void SerialQueue::post(std::function<void()> task, Lane lane)
{
    if (lane == Lane::Normal)
        return postAfter(std::chrono::milliseconds(0), std::move(task));
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping && !m_state->draining)
            return;
        m_state->background.push_back(std::move(task));
    }
    m_state->wake.notify_one();
}

void SerialQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping && !m_state->draining)
            return;
        m_state->tasks.emplace(std::make_pair(Clock::now() + delay, m_state->sequence++),
                               std::move(task));
    }
    m_state->wake.notify_one();
}

bool SerialQueue::isIdle() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tasks.empty() && m_state->background.empty() && !m_state->running;
}

bool SerialQueue::isCurrentThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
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
    m_state->wake.notify_one();
    if (m_thread.joinable()) {
        if (isCurrentThread())
            m_thread.detach(); // the owner was released inside one of its own tasks
        else
            m_thread.join();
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
    m_state->wake.notify_one();
    if (!m_thread.joinable())
        return;
    if (isCurrentThread())
        m_thread.detach(); // the thread drains the rest after the running task
    else
        m_thread.join();
}

void SerialQueue::run(const std::shared_ptr<State> &state)
{
    const QByteArray threadName = state->name.left(15).toUtf8();
    pthread_setname_np(pthread_self(), threadName.constData());

    std::unique_lock lock(state->mutex);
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
            state->wake.wait_until(lock, state->tasks.begin()->first.first);
            continue;
        }
        state->running = true;
        lock.unlock();
        task();
        task = nullptr; // release captures before the queue counts as idle
        lock.lock();
        state->running = false;
    }
}

} // namespace ic
