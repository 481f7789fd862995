#include "imagecapture/SerialQueue.h"

#include <QDeadlineTimer>
#include <QTest>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <vector>

using namespace std::chrono_literals;
using ic::SerialQueue;

namespace {

// Records what ran, from any thread.
struct Log {
    std::mutex mutex;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    void add(int n)
    {
        std::lock_guard lock(mutex);
        order.push_back(n);
        threads.insert(std::this_thread::get_id());
    }
    std::vector<int> snapshot()
    {
        std::lock_guard lock(mutex);
        return order;
    }
};

// An object that owns its queue, as a device of a backend does.
struct Owner {
    SerialQueue queue{QStringLiteral("owner")};
    std::atomic<bool> *destroyed;
    explicit Owner(std::atomic<bool> *flag) : destroyed(flag) {}
    ~Owner() { *destroyed = true; }
};

} // namespace

class TestSerialQueue : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void runsInOrderOnOneWorkerThread()
    {
        Log log;
        SerialQueue queue(QStringLiteral("order"));
        std::atomic<bool> onQueueThread{true};
        for (int i = 0; i < 2000; ++i) {
            queue.post([&, i] {
                if (!queue.isCurrentThread())
                    onQueueThread = false;
                log.add(i);
            });
        }
        QTRY_VERIFY_WITH_TIMEOUT(queue.isIdle(), 10000);
        std::vector<int> expected(2000);
        for (int i = 0; i < 2000; ++i)
            expected[i] = i;
        QVERIFY(log.snapshot() == expected);
        QCOMPARE(log.threads.size(), size_t(1));
        QVERIFY(*log.threads.begin() != std::this_thread::get_id());
        QVERIFY(onQueueThread);
        QVERIFY(!queue.isCurrentThread());
    }

    void delayedTasksRunWhenDue()
    {
        Log log;
        SerialQueue queue(QStringLiteral("delays"));
        // Hold the worker so that every task below is queued before any runs.
        std::atomic<bool> release{false};
        queue.post([&] { while (!release) std::this_thread::yield(); });
        queue.postAfter(80ms, [&] { log.add(3); });
        queue.post([&] { log.add(1); });
        queue.postAfter(20ms, [&] { log.add(2); });
        queue.postAfter(20ms, [&] { log.add(22); }); // same delay: posting order
        queue.post([&] { log.add(11); });
        QVERIFY(!queue.isIdle());
        release = true;
        QTRY_VERIFY_WITH_TIMEOUT(queue.isIdle(), 10000); // idle only after the delayed ones ran
        QVERIFY(log.snapshot() == std::vector<int>({1, 11, 2, 22, 3}));
    }

    void aTaskThatPostsRunsAfterTheQueuedOnes()
    {
        Log log;
        SerialQueue queue(QStringLiteral("nested"));
        queue.post([&] {
            log.add(1);
            queue.post([&] { log.add(3); });
        });
        queue.post([&] { log.add(2); });
        QTRY_VERIFY_WITH_TIMEOUT(queue.isIdle(), 10000);
        QVERIFY(log.snapshot() == std::vector<int>({1, 2, 3}));
    }

    void stopDropsWhatHasNotStarted()
    {
        Log log;
        auto token = std::make_shared<int>(0);
        {
            SerialQueue queue(QStringLiteral("stop"));
            queue.postAfter(10s, [&log, token] { log.add(1); });
            QCOMPARE(token.use_count(), 2);
            queue.stop();
            QCOMPARE(token.use_count(), 1); // the dropped task's captures are released
            queue.post([&log] { log.add(2); });
        }
        QVERIFY(log.snapshot().empty());
    }

    // A time limit whose request ended first goes at once, with its
    // captures, instead of waiting for its time.
    void cancelDropsADelayedTask()
    {
        Log log;
        SerialQueue queue(QStringLiteral("cancel"));
        auto token = std::make_shared<int>(0);
        const auto limit = queue.postAfter(60s, [&log, token] { log.add(1); });
        const auto ran = queue.postAfter(0ms, [&log] { log.add(2); });
        QTRY_COMPARE_WITH_TIMEOUT(log.snapshot().size(), size_t(1), 10000);
        QCOMPARE(token.use_count(), 2);
        QVERIFY(queue.cancel(limit));
        QCOMPARE(token.use_count(), 1);
        QVERIFY(queue.isIdle());
        QVERIFY(!queue.cancel(limit)); // already dropped
        QVERIFY(!queue.cancel(ran));   // already run
        QCOMPARE(log.snapshot(), std::vector<int>({2}));
    }

    void finishRunsWhatIsQueuedAtOnce()
    {
        Log log;
        SerialQueue queue(QStringLiteral("finish"));
        queue.postAfter(30s, [&] { log.add(2); });
        queue.post([&] { log.add(1); });
        QElapsedTimer timer;
        timer.start();
        queue.finish();
        QVERIFY(timer.elapsed() < 10000); // the delayed task did not wait for its time
        QVERIFY(log.snapshot() == std::vector<int>({1, 2}));
        queue.post([&] { log.add(3); }); // after the end: dropped
        QVERIFY(queue.isIdle());
        QCOMPARE(log.snapshot().size(), size_t(2));
    }

    // Background tasks (thumbnails) wait while any other task is due, and
    // the newest of them runs first. Tasks 1xx are background, 2xx normal.
    void backgroundLaneYieldsAndServesNewestFirst()
    {
        Log log;
        SerialQueue queue(QStringLiteral("lanes"));
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        queue.post([released] { released.wait(); }); // hold the worker while the lanes fill
        for (int i = 0; i < 3; ++i)
            queue.post([&log, i] { log.add(100 + i); }, SerialQueue::Lane::Background);
        queue.post([&log] { log.add(200); });
        queue.post([&log, &queue] {
            log.add(201);
            // Posted while background tasks wait: still goes first.
            queue.post([&log] { log.add(202); });
        });
        queue.post([&log] { log.add(103); }, SerialQueue::Lane::Background);
        QVERIFY(!queue.isIdle());
        release.set_value();
        QTRY_VERIFY_WITH_TIMEOUT(queue.isIdle(), 10000);
        QCOMPARE(log.snapshot(), std::vector<int>({200, 201, 202, 103, 102, 101, 100}));
    }

    // A background task runs while a normal one waits for its time, and
    // finish() still runs what is queued; stop() drops both lanes.
    void backgroundLaneAroundDelayedTasksStopAndFinish()
    {
        Log log;
        {
            SerialQueue queue(QStringLiteral("lanes-delay"));
            queue.postAfter(30s, [&log] { log.add(1); });
            queue.post([&log] { log.add(2); }, SerialQueue::Lane::Background);
            QTRY_COMPARE_WITH_TIMEOUT(log.snapshot().size(), size_t(1), 10000);
            QVERIFY(!queue.isIdle()); // the delayed one is still queued
            queue.finish();
        }
        QCOMPARE(log.snapshot(), std::vector<int>({2, 1}));

        auto token = std::make_shared<int>(0);
        SerialQueue stopped(QStringLiteral("lanes-stop"));
        stopped.postAfter(10s, [] {});
        stopped.post([token] {}, SerialQueue::Lane::Background);
        // The background task may already be running; either way stop() ends
        // with its captures released.
        stopped.stop();
        QCOMPARE(token.use_count(), 1);
    }

    // A task stuck in a call is left to itself: the queued tasks run at once
    // on a new thread, the stuck one ends later on its own, and it no longer
    // counts as the queue's.
    void abandonedTaskNoLongerHoldsTheQueue()
    {
        Log log;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> stuckIsCurrent{true};
        std::thread::id stuckThread;
        auto queue = std::make_unique<SerialQueue>(QStringLiteral("abandon"));
        std::atomic<int> ended{0};
        std::atomic<bool> endedOnStuckThread{false};
        queue->setAbandonedTaskEnded([&] {
            endedOnStuckThread = std::this_thread::get_id() == stuckThread;
            ++ended;
        });
        queue->abandonRunningTask(); // nothing running: no effect
        QCOMPARE(queue->abandonedTasks(), 0);
        queue->post([&, released] {
            stuckThread = std::this_thread::get_id();
            log.add(1);
            released.wait();
            stuckIsCurrent = queue->isCurrentThread();
            log.add(4);
        });
        queue->post([&log] { log.add(2); });
        queue->post([&log] { log.add(3); }, SerialQueue::Lane::Background);
        QTRY_COMPARE_WITH_TIMEOUT(log.snapshot().size(), size_t(1), 10000);
        queue->abandonRunningTask();
        QTRY_VERIFY_WITH_TIMEOUT(queue->isIdle(), 10000);
        QCOMPARE(log.snapshot(), std::vector<int>({1, 2, 3}));

        std::atomic<bool> laterOnNewThread{false};
        queue->post([&] { laterOnNewThread = queue->isCurrentThread() && std::this_thread::get_id() != stuckThread; });
        QTRY_VERIFY_WITH_TIMEOUT(queue->isIdle(), 10000);
        QVERIFY(laterOnNewThread);
        QCOMPARE(queue->abandonedTasks(), 1);
        QCOMPARE(ended.load(), 0);

        release.set_value();
        QTRY_COMPARE_WITH_TIMEOUT(log.snapshot().size(), size_t(4), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(ended.load(), 1, 10000); // once the stuck task has returned
        QVERIFY(endedOnStuckThread);
        QCOMPARE(queue->abandonedTasks(), 0);
        QVERIFY(!stuckIsCurrent);
        QVERIFY(queue->isIdle());
        queue.reset(); // joins the serving thread only
    }

    // The last reference to the queue's owner may go away inside one of the
    // queue's own tasks: the queue ends without joining itself.
    void ownerReleasedInsideItsOwnTask()
    {
        std::atomic<bool> destroyed{false};
        std::atomic<bool> after{false};
        {
            auto owner = std::make_shared<Owner>(&destroyed);
            std::weak_ptr<Owner> weak = owner;
            std::atomic<bool> release{false};
            // The task holds the owner and runs until the test has let go of it.
            owner->queue.post([owner, &release] { while (!release) std::this_thread::yield(); });
            owner->queue.postAfter(5s, [weak, &after] { after = true; }); // dropped with the queue
            owner.reset();
            QVERIFY(!destroyed);
            release = true;
            QTRY_VERIFY_WITH_TIMEOUT(destroyed.load(), 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(destroyed.load(), 10000);

        // And released by the task's own code, not by its captures.
        std::atomic<bool> destroyed2{false};
        auto holder = std::make_shared<std::shared_ptr<Owner>>(std::make_shared<Owner>(&destroyed2));
        (*holder)->queue.post([holder] { holder->reset(); });
        holder.reset();
        QTRY_VERIFY_WITH_TIMEOUT(destroyed2.load(), 10000);
        QVERIFY(!after);

        // While the post that queued it is still returning: the worker is
        // busy, not waiting, so it takes the task as soon as the post lets
        // go of the lock, and the post must not touch the queue after that.
        for (int round = 0; round < 200; ++round) {
            std::atomic<bool> gone{false};
            auto owner = std::make_shared<std::shared_ptr<Owner>>(std::make_shared<Owner>(&gone));
            std::atomic<bool> go{false};
            (*owner)->queue.post([&go] { while (!go) std::this_thread::yield(); });
            go = true;
            (*owner)->queue.post([owner] { owner->reset(); });
            const QDeadlineTimer deadline(10000);
            while (!gone && !deadline.hasExpired())
                std::this_thread::yield();
            QVERIFY(gone);
        }
    }

    void finishCalledFromItsOwnTask()
    {
        std::atomic<bool> destroyed{false};
        Log log;
        auto owner = std::make_shared<Owner>(&destroyed);
        owner->queue.postAfter(5s, [&log] { log.add(2); });
        owner->queue.post([&log, owner]() mutable {
            log.add(1);
            owner->queue.finish(); // on the queue's own thread: cannot join itself
        });
        owner.reset();
        QTRY_VERIFY_WITH_TIMEOUT(destroyed.load(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(log.snapshot().size(), size_t(2), 10000);
        QVERIFY(log.snapshot() == std::vector<int>({1, 2}));
    }
};

QTEST_GUILESS_MAIN(TestSerialQueue)
#include "tst_serialqueue.moc"
