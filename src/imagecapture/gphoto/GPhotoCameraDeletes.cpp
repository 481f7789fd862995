#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

// Delete requests: one at a time on the worker, each bounded in time so that
// a device that never answers cannot keep the camera, and each file deleted
// as the checked object of GPhotoCameraObjectDelete.cpp (a memory card's
// file by its path).

namespace ic::gphoto {

bool GPhotoCamera::requestDeleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                                      DeleteFailedHandler deleteFailed, DeleteCompletion completion)
{
    if (m_removed || files.empty())
        return false;
    auto self = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->post([self, files, deleteFailed, completion] { self->deleteFiles(files, deleteFailed, completion); });
    return true;
}

void GPhotoCamera::setDeleteTimeLimit(std::chrono::milliseconds limit)
{
    m_deleteTimeLimit = limit.count();
}

// One delete request on the worker, and what its time limit may have done
// to it. Whoever holds the mutex owns the camera's session and worker-side
// state: the worker between library calls, the watchdog once the limit has
// expired (after which the worker only unwinds). No library call, and no
// opening or closing of a session, is made with the mutex held, so the
// watchdog answers in time whatever the device does.
struct GPhotoCamera::PendingDelete {
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
    DeleteResult result;
    DeleteFailures failures;
    std::vector<std::shared_ptr<CameraFile>> files;
    DeleteFailedHandler deleteFailed;
    DeleteCompletion completion;

    void fail(const std::shared_ptr<CameraItem> &item, const QString &reason)
    {
        failures.emplace_back(reason, item);
        result.failed.push_back(item);
    }
};

void GPhotoCamera::deleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                               const DeleteFailedHandler &deleteFailed, const DeleteCompletion &completion)
{
    auto pending = std::make_shared<PendingDelete>();
    pending->files = files;
    pending->deleteFailed = deleteFailed;
    pending->completion = completion;
    const auto limit = std::chrono::milliseconds(m_deleteTimeLimit.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A device that never answers must not keep the camera's worker: past
    // the limit, the watchdog answers for the request and the queue moves
    // on to a new thread and a new session.
    // It holds the request weakly, and is dropped once the request ends.
    std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    std::weak_ptr<PendingDelete> request = pending;
    const auto watch = m_watchdog->postAfter(limit, [weak, request] {
        auto self = weak.lock();
        auto timedOut = request.lock();
        if (self && timedOut)
            self->deleteTimedOut(timedOut);
    });

    std::unique_lock guard(pending->mutex);
    // Runs work with the camera's state let go; false when the time limit
    // expired meanwhile, and the request is no longer ours.
    auto call = [&](auto &&work) {
        guard.unlock();
        work();
        guard.lock();
        return !pending->abandoned;
    };
    // The current session, opened here if there is none; null (with the
    // error) when it cannot be had, and when the request was abandoned.
    auto session = [&](std::optional<Error> *error) -> std::shared_ptr<Session> {
        if (m_removed) {
            *error = goneError();
            return nullptr;
        }
        if (m_session)
            return m_session;
        std::shared_ptr<Session> fresh;
        if (!call([&] { fresh = newSession(error); })) {
            guard.unlock();
            fresh.reset(); // closed outside the mutex; the camera has moved on
            guard.lock();
            return nullptr;
        }
        m_session = fresh;
        if (fresh && m_catalogueRead)
            schedulePoll(PollInterval);
        return fresh;
    };
    // Ends the current session; it closes outside the mutex.
    auto endSession = [&] {
        std::shared_ptr<Session> old = std::move(m_session);
        return call([&] { old.reset(); });
    };

    for (const auto &item : files) {
        auto file = std::dynamic_pointer_cast<GPhotoFile>(item);
        bool held = false;
        if (file) {
            std::lock_guard lock(m_mutex);
            held = m_byPath.value(file->path()) == file;
        }
        if (!held) {
            pending->fail(item, tr("The file is not on this device."));
            continue;
        }
        std::optional<Error> error;
        std::shared_ptr<Session> s = session(&error);
        if (pending->abandoned)
            return;
        if (!s) {
            pending->fail(item, error ? error->localizedDescription : notProperAnswerText());
            continue;
        }
        if (!s->isPtp) {
            deleteFromFolderCamera(*s, *pending, file, item);
            if (pending->abandoned)
                return;
            continue;
        }

        DeleteStep step;
        // Held here: if the watchdog lets this request go, the session ends
        // with it, once the call that is stuck returns.
        if (!call([&] { step = deletePtpObject(*s, file, deadline); }))
            return;
        if (step.sessionBroken) {
            qCWarning(lcDevice).noquote() << "renewing the session with" << quotedForLog(m_identity.persistentId) << "after deleting"
                                << quotedForLog(file->path()) << "did not end cleanly";
            s.reset();
            if (!endSession())
                return;
        }
        if (step.outcome == DeleteStep::Outcome::Unknown) {
            // The answer was lost, not necessarily the delete: a new session
            // asks the device whether it still holds the object.
            s = session(&error);
            if (pending->abandoned)
                return;
            std::optional<bool> stillThere;
            if (s && !call([&] {
                    LogTap tap(LogTap::Depth::Data, deadline);
                    if (!tap.listening() || !s->opcode())
                        return;
                    const auto asked = s->ask(&tap, PtpGetObjectInfo, {step.handle});
                    if (asked.answer.response == PtpInvalidObjectHandle)
                        stillThere = false;
                    else if (asked.ok())
                        stillThere = true;
                }))
                return;
            if (stillThere == false) {
                step.outcome = DeleteStep::Outcome::Deleted;
            } else {
                step.outcome = DeleteStep::Outcome::Kept;
                if (stillThere == true)
                    step.reason = notProperAnswerText();
            }
        }
        if (step.outcome == DeleteStep::Outcome::Deleted) {
            qCDebug(lcDevice).noquote() << "deleted" << quotedForLog(file->path()) << "object" << Qt::hex << step.handle;
            pending->result.successful.push_back(item);
        } else {
            qCWarning(lcDevice).noquote() << "kept" << quotedForLog(file->path()) << "on the device:" << step.reason;
            pending->fail(item, step.reason);
        }
    }
    pending->finished = true;
    m_watchdog->cancel(watch);
    finishDelete(*pending);
}

void GPhotoCamera::deleteFromFolderCamera(Session &s, PendingDelete &pending, const std::shared_ptr<GPhotoFile> &file,
                                          const std::shared_ptr<CameraItem> &item)
{
    const QByteArray folder = file->facts().folderPath.toUtf8();
    const QByteArray name = file->facts().name.toUtf8();
    int deleted = GP_OK;
    pending.mutex.unlock();
    {
        const LibraryCall call;
        deleted = gp_camera_file_delete(s.camera, folder.constData(), name.constData(), s.context.get());
    }
    QString message = s.context.lastMessage();
    s.context.clear();
    pending.mutex.lock();
    if (pending.abandoned)
        return;
    if (deleted < GP_OK) {
        qCWarning(lcDevice).noquote() << "could not delete" << quotedForLog(file->path()) << resultText(deleted) << message;
        pending.fail(item, tr("The device did not delete the file."));
        return;
    }
    pending.result.successful.push_back(item);
}

void GPhotoCamera::finishDelete(PendingDelete &pending)
{
    {
        std::lock_guard lock(m_mutex);
        removeItemsLocked(pending.result.successful);
    }
    if (!pending.failures.empty() && pending.deleteFailed)
        pending.deleteFailed(pending.failures);
    pending.completion(pending.result, std::nullopt);
}

void GPhotoCamera::deleteTimedOut(const std::shared_ptr<PendingDelete> &pending)
{
    std::shared_ptr<Session> stuck;
    {
        std::lock_guard guard(pending->mutex);
        if (pending->finished)
            return;
        pending->abandoned = true;
        qCWarning(lcDevice).noquote() << "a delete on" << quotedForLog(m_identity.persistentId) << "took longer than"
                            << m_deleteTimeLimit.load() << "ms; leaving it and renewing the session";
        // The stuck call keeps its own hold on the old session, which ends
        // once that call returns; the next request opens a new one on a new
        // worker thread.
        stuck = std::move(m_session);
        m_worker->abandonRunningTask();
        for (const auto &item : pending->files) {
            const auto &done = pending->result;
            if (std::find(done.successful.begin(), done.successful.end(), item) == done.successful.end()
                && std::find(done.failed.begin(), done.failed.end(), item) == done.failed.end())
                pending->fail(item, tr("The device did not answer in time."));
        }
        finishDelete(*pending);
    }
}
} // namespace ic::gphoto
