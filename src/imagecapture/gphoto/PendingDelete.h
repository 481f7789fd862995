#pragma once

#include "imagecapture/Device.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

namespace ic::gphoto {

// One delete request, between the camera's worker, which runs it, and the
// watchdog, which answers for it once its time limit has expired.
//
// Its lock says who owns the request's outcome and, while the request runs,
// the camera's worker state. The worker holds the lock from the start of the
// run to its end, and lets it go only to wait in a call (Lock::outside()),
// touching nothing of the camera's meanwhile. The watchdog takes the lock
// and, unless the request has finished, takes the request over
// (Lock::abandon()): the request is answered then, and the worker, once its
// call returns, only unwinds. No library call is made with the lock held, so
// the watchdog answers in time whatever the device does.
class PendingDelete {
public:
    PendingDelete(std::vector<std::shared_ptr<CameraFile>> files, DeleteFailedHandler deleteFailed,
                  DeleteCompletion completion);
    PendingDelete(const PendingDelete &) = delete;
    PendingDelete &operator=(const PendingDelete &) = delete;

    const std::vector<std::shared_ptr<CameraFile>> &files() const { return m_files; }

    class Lock {
    public:
        explicit Lock(PendingDelete &request);
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

        // The worker's: runs work with the lock let go. False when the
        // watchdog took the request over meanwhile: it is no longer the
        // worker's, which returns without touching the camera.
        template <typename Work>
        bool outside(Work &&work)
        {
            m_lock.unlock();
            work();
            m_lock.lock();
            return !m_request.m_abandoned;
        }
        bool abandoned() const { return m_request.m_abandoned; }
        bool ownsLock() const { return m_lock.owns_lock(); }

        void succeeded(const std::shared_ptr<CameraItem> &item);
        void failed(const std::shared_ptr<CameraItem> &item, const QString &reason);
        // The worker's, at the end of its run: the outcome is final, and the
        // watchdog finds nothing to take over.
        void finish();

        // The watchdog's: false when the request has finished (or was taken
        // over already). Otherwise each file without an answer yet fails
        // with the reason, and the request is the watchdog's to answer.
        bool abandon(const QString &reason);

        const DeleteResult &result() const { return m_request.m_result; }
        // Answers the request: the failures to their handler, then the
        // completion. Once, after finish() or abandon().
        void answer() const;

    private:
        PendingDelete &m_request;
        std::unique_lock<std::mutex> m_lock;
    };

private:
    std::mutex m_mutex;
    bool m_finished = false;
    bool m_abandoned = false;
    DeleteResult m_result;
    DeleteFailures m_failures;
    const std::vector<std::shared_ptr<CameraFile>> m_files;
    const DeleteFailedHandler m_deleteFailed;
    const DeleteCompletion m_completion;
};

} // namespace ic::gphoto
