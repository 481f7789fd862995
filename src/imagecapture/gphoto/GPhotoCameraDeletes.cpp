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

void GPhotoCamera::deleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                               const DeleteFailedHandler &deleteFailed, const DeleteCompletion &completion)
{
    const RequestUse use(*this);
    auto pending = std::make_shared<PendingDelete>(files, deleteFailed, completion);
    const auto limit = std::chrono::milliseconds(m_deleteTimeLimit.load());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A device that never answers must not keep the camera's worker: past
    // the limit, the watchdog answers for the request and the queue moves
    // on to a new thread and a new session.
    // It holds the request weakly, and is dropped once the request ends.
    std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    std::weak_ptr<PendingDelete> watched = pending;
    const auto watch = m_watchdog->postAfter(limit, [weak, watched] {
        auto self = weak.lock();
        auto timedOut = watched.lock();
        if (self && timedOut)
            self->deleteTimedOut(timedOut);
    });

    PendingDelete::Lock request(*pending);
    // The current session, opened here if there is none; null (with the
    // error) when it cannot be had, and when the request was abandoned.
    auto session = [&](std::optional<Error> *error) -> std::shared_ptr<Session> {
        if (m_removed) {
            *error = goneError();
            return nullptr;
        }
        if (worker().session)
            return worker().session;
        const bool renewal = worker().catalogueRead;
        std::shared_ptr<Session> fresh;
        if (!request.outside([&] { fresh = m_opener->open(renewal, error); })) {
            request.outside([&] { fresh.reset(); }); // closed outside the lock; the camera has moved on
            return nullptr;
        }
        worker().session = fresh;
        if (fresh && renewal)
            schedulePoll(PollInterval);
        return fresh;
    };
    // Ends the current session; it closes outside the lock.
    auto endSession = [&] {
        std::shared_ptr<Session> old = std::move(worker().session);
        return request.outside([&] { old.reset(); });
    };

    for (const auto &item : files) {
        auto file = std::dynamic_pointer_cast<GPhotoFile>(item);
        bool held = false;
        if (file) {
            auto catalogue = lockCatalogue();
            held = catalogue.byPath().value(file->path()) == file;
        }
        if (!held) {
            request.failed(item, tr("The file is not on this device."));
            continue;
        }
        std::optional<Error> error;
        std::shared_ptr<Session> s = session(&error);
        if (request.abandoned())
            return;
        if (!s) {
            request.failed(item, error ? error->localizedDescription : notProperAnswerText());
            continue;
        }
        if (!s->isPtp) {
            deleteFromFolderCamera(*s, request, file, item);
            if (request.abandoned())
                return;
            continue;
        }

        DeleteStep step;
        // Held here: if the watchdog lets this request go, the session ends
        // with it, once the call that is stuck returns.
        if (!request.outside([&] { step = deletePtpObject(*s, file, deadline); }))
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
            if (request.abandoned())
                return;
            std::optional<bool> stillThere;
            if (s && !request.outside([&] {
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
            request.succeeded(item);
        } else {
            qCWarning(lcDevice).noquote() << "kept" << quotedForLog(file->path()) << "on the device:" << step.reason;
            request.failed(item, step.reason);
        }
    }
    request.finish();
    m_watchdog->cancel(watch);
    finishDelete(request);
}

void GPhotoCamera::deleteFromFolderCamera(Session &s, PendingDelete::Lock &request,
                                          const std::shared_ptr<GPhotoFile> &file, const std::shared_ptr<CameraItem> &item)
{
    const QByteArray folder = file->facts().folderPath.toUtf8();
    const QByteArray name = file->facts().name.toUtf8();
    int deleted = GP_OK;
    QString message;
    if (!request.outside([&] {
            {
                const LibraryCall call;
                deleted = gp_camera_file_delete(s.camera, folder.constData(), name.constData(), s.context.get());
            }
            message = s.context.lastMessage();
            s.context.clear();
        }))
        return;
    if (deleted < GP_OK) {
        qCWarning(lcDevice).noquote() << "could not delete" << quotedForLog(file->path()) << resultText(deleted) << message;
        request.failed(item, tr("The device did not delete the file."));
        return;
    }
    request.succeeded(item);
}

void GPhotoCamera::finishDelete(PendingDelete::Lock &request)
{
    lockCatalogue().remove(request.result().successful);
    request.answer();
}

void GPhotoCamera::deleteTimedOut(const std::shared_ptr<PendingDelete> &pending)
{
    std::shared_ptr<Session> stuck; // let go of after the request's lock
    PendingDelete::Lock request(*pending);
    if (!request.abandon(tr("The device did not answer in time.")))
        return;
    qCWarning(lcDevice).noquote() << "a delete on" << quotedForLog(m_identity.persistentId) << "took longer than"
                                  << m_deleteTimeLimit.load() << "ms; leaving it and renewing the session";
    stuck = leaveStuckRequest(request);
    finishDelete(request);
}

std::shared_ptr<Session> GPhotoCamera::leaveStuckRequest(const PendingDelete::Lock &request)
{
    if constexpr (ThreadChecks) {
        if (!request.abandoned())
            qFatal("a delete's session handed over while the delete is still the worker's");
    }
    std::shared_ptr<Session> stuck = std::move(m_workerState.whileTaskWaitsFor(request).session);
    m_worker->abandonRunningTask();
    return stuck;
}

} // namespace ic::gphoto
