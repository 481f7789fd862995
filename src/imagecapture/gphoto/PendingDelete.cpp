/*
 * Implements the locked steps on one delete request shared by the worker and the watchdog. Each
 * Lock method records outcomes in the request's result while holding its mutex, and finish or
 * abandon settles which side answers.
 */
#include "imagecapture/gphoto/PendingDelete.h"

#include <algorithm>

namespace ic::gphoto {

PendingDelete::PendingDelete(std::vector<std::shared_ptr<CameraFile>> files, DeleteFailedHandler deleteFailed,
                             DeleteCompletion completion)
    : m_files(std::move(files))
    , m_deleteFailed(std::move(deleteFailed))
    , m_completion(std::move(completion))
{
}

PendingDelete::Lock::Lock(PendingDelete &request)
    : m_request(request)
    , m_lock(request.m_mutex)
{
}

void PendingDelete::Lock::succeeded(const std::shared_ptr<CameraItem> &item)
{
    m_request.m_result.successful.push_back(item);
}

void PendingDelete::Lock::failed(const std::shared_ptr<CameraItem> &item, const QString &reason)
{
    m_request.m_failures.emplace_back(reason, item);
    m_request.m_result.failed.push_back(item);
}

void PendingDelete::Lock::finish()
{
    m_request.m_finished = true;
}

// Fails every file that has no outcome yet, so the result lists each file once. For example, with
// files A, B and C where A succeeded, B and C fail with the reason.
bool PendingDelete::Lock::abandon(const QString &reason)
{
    if (m_request.m_finished || m_request.m_abandoned)
        return false;
    m_request.m_abandoned = true;
    const DeleteResult &done = m_request.m_result;
    for (const auto &item : m_request.m_files) {
        if (std::find(done.successful.begin(), done.successful.end(), item) == done.successful.end()
            && std::find(done.failed.begin(), done.failed.end(), item) == done.failed.end())
            failed(item, reason);
    }
    return true;
}

// The failure handler is optional and runs only when some file failed. The completion is always
// called, with no error.
void PendingDelete::Lock::answer() const
{
    if (!m_request.m_failures.empty() && m_request.m_deleteFailed)
        m_request.m_deleteFailed(m_request.m_failures);
    m_request.m_completion(m_request.m_result, std::nullopt);
}

} // namespace ic::gphoto
