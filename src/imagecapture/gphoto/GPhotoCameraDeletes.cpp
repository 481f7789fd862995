#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include <QRegularExpression>

#include <mutex>

// Deletes: each confirmed by the device's own answer to DeleteObject, and
// bounded in time so that a device that never answers cannot keep the camera.

namespace ic::gphoto {

namespace {

// libgphoto2 2.5.30 reports success for a delete whose DeleteObject failed,
// refused or unanswered alike, and says so only in its log; and it names the
// object it asked to delete, by its handle, only there. What its log says is
// kept per thread, so a worker reads what its own call met.
struct CallTrace {
    QString lastError;
    QStringList errors;
    std::optional<quint32> deletedHandle;
};
thread_local CallTrace trace;

void keepTrace(GPLogLevel level, const char *, const char *text, void *)
{
    if (level == GP_LOG_ERROR) {
        trace.lastError = QString::fromUtf8(text);
        trace.errors.append(trace.lastError);
    } else if (const auto handle = deleteObjectHandleIn(text)) {
        trace.deletedHandle = handle;
    }
}

// Installed only while a delete call runs. At the debug level the library
// formats its drivers' debug lines for every thread while it is installed;
// a delete is short and sends no data, and the data level, at which every
// packet would be hex-dumped (13 ms per MB), is never asked for.
// Counted, so that deletes on two cameras at once share one installation.
class LogWatch {
public:
    LogWatch()
    {
        trace = {};
        std::lock_guard lock(s_mutex);
        if (s_users++ == 0)
            s_id = gp_log_add_func(GP_LOG_DEBUG, &keepTrace, nullptr);
    }
    ~LogWatch()
    {
        std::lock_guard lock(s_mutex);
        if (--s_users == 0 && s_id >= 0) {
            gp_log_remove_func(s_id);
            s_id = -1;
        }
    }
    LogWatch(const LogWatch &) = delete;
    LogWatch &operator=(const LogWatch &) = delete;

private:
    static inline std::mutex s_mutex;
    static inline int s_users = 0;
    static inline int s_id = -1;
};

} // namespace

// Sends GetObjectInfo for the handle through the driver's raw-operation
// setting, which returns no data but fails when the device answers anything
// but OK. "Invalid object handle" is the device saying it has no such object.
std::optional<bool> GPhotoCamera::stillHolds(Session &s, quint32 handle, int &result)
{
    if (!s.opcodeWidgetLooked) {
        s.opcodeWidgetLooked = true;
        if (gp_camera_get_single_config(s.camera, "opcode", &s.opcodeWidget, s.context.get()) < GP_OK)
            s.opcodeWidget = nullptr;
        s.context.clear();
    }
    if (!s.opcodeWidget) {
        result = GP_ERROR_NOT_SUPPORTED;
        return std::nullopt;
    }
    const QByteArray request = "0x1008,0x" + QByteArray::number(handle, 16);
    gp_widget_set_value(s.opcodeWidget, request.constData());
    const LogWatch watch;
    result = gp_camera_set_single_config(s.camera, "opcode", s.opcodeWidget, s.context.get());
    if (result >= GP_OK)
        return true;
    static const QRegularExpression invalidHandle(QStringLiteral("\\(0x2009\\)|ptp code 2009\\b"));
    for (const QString &error : std::as_const(trace.errors)) {
        if (invalidHandle.match(error).hasMatch())
            return false;
    }
    return std::nullopt;
}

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
// to it. Whoever holds the mutex owns the camera's worker-side state: the
// worker while it is between library calls, the watchdog once the limit
// has expired (after which the worker only unwinds).
struct GPhotoCamera::PendingDelete {
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
    DeleteResult result;
    DeleteFailures failures;
    std::vector<std::shared_ptr<CameraFile>> files;
    DeleteFailedHandler deleteFailed;
    DeleteCompletion completion;

    void fail(const std::shared_ptr<CameraFile> &item, const QString &reason)
    {
        failures.emplace_back(reason, item);
        result.failed.push_back(item);
    }
};

void GPhotoCamera::deleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                               const DeleteFailedHandler &deleteFailed, const DeleteCompletion &completion)
{
    if (auto error = ensureSession())
        return completion({}, error);
    auto pending = std::make_shared<PendingDelete>();
    pending->files = files;
    pending->deleteFailed = deleteFailed;
    pending->completion = completion;
    // A device that never answers must not keep the camera's worker: past
    // the limit, the watchdog answers for the request and the queue moves
    // on to a new thread and a new session.
    std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_watchdog->postAfter(std::chrono::milliseconds(m_deleteTimeLimit.load()), [weak, pending] {
        if (auto self = weak.lock())
            self->deleteTimedOut(pending);
    });

    std::unique_lock guard(pending->mutex);
    // Runs a library call with the camera's state let go; false when the
    // time limit expired meanwhile, and the request is no longer ours.
    auto call = [&](auto &&libraryCall) {
        guard.unlock();
        libraryCall();
        guard.lock();
        return !pending->abandoned;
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
        // A session renewed after a failed delete serves the next one.
        if (auto error = ensureSession()) {
            pending->fail(item, error->localizedDescription);
            continue;
        }
        // Held here: if the watchdog lets this request go, the session
        // ends with it, once the call that is stuck returns.
        const std::shared_ptr<Session> session = m_session;
        Session &s = *session;
        const QByteArray folder = file->facts().folderPath.toUtf8();
        const QByteArray name = file->facts().name.toUtf8();
        int deleted = GP_OK;
        QString logged;
        std::optional<quint32> handle;
        if (!call([&] {
                const LogWatch watch;
                deleted = gp_camera_file_delete(s.camera, folder.constData(), name.constData(), s.context.get());
                logged = trace.lastError;
                handle = trace.deletedHandle;
            }))
            return;
        // libgphoto2 reports success whatever the DeleteObject met and logs
        // the failure: "... failed: PTP Access Denied (0x200f)". Codes below
        // 0x1000 are the library's own (I/O error, timeout), the rest the
        // device's answer.
        if (deleted >= GP_OK && logged.contains(QLatin1String("ptp_deleteobject"))) {
            static const QRegularExpression code(QStringLiteral("\\(0x([0-9a-fA-F]{4})\\)\\s*$"));
            const auto match = code.match(logged);
            const int ptpCode = match.hasMatch() ? match.captured(1).toInt(nullptr, 16) : 0;
            s.context.clear();
            if (ptpCode >= 0x1000) {
                qCWarning(lcDevice) << "the device refused to delete" << file->path() << logged;
                pending->fail(item, tr("The device refused to delete the file."));
                continue;
            }
            deleted = ptpCode == 0x02fa ? GP_ERROR_TIMEOUT : GP_ERROR_IO;
        }
        if (deleted < GP_OK) {
            qCWarning(lcDevice) << "could not delete" << file->path() << resultText(deleted)
                                << s.context.lastMessage() << logged;
            if (!keepSessionAfter(deleted, "deleting a file"))
                pending->fail(item, tr("The device did not answer properly."));
            else
                pending->fail(item, s.context.error(deleted, tr("The device did not delete the file.")).localizedDescription);
            continue;
        }
        s.context.clear();
        // An OK is not yet a delete: some devices answer OK and keep the
        // object. The device is asked afresh for the very object libgphoto2
        // deleted, by its handle: looking the name up instead would be
        // answered from the library's cache, or find another object of the
        // same visible name.
        if (s.isPtp && handle) {
            std::optional<bool> held;
            int asked = GP_OK;
            if (!call([&] { held = stillHolds(s, *handle, asked); }))
                return;
            if (held == true) {
                qCWarning(lcDevice) << "the device answered OK to deleting" << file->path() << "but still holds object"
                                    << Qt::hex << *handle;
                pending->fail(item, tr("The device reported the file deleted but still holds it."));
                continue;
            }
            if (!held && asked == GP_ERROR_NOT_SUPPORTED) {
                qCWarning(lcDevice) << "this driver cannot ask the device about an object; taking its OK to"
                                    << "deleting" << file->path() << "as the confirmation";
            } else if (!held) {
                qCWarning(lcDevice) << "could not ask the device whether it still holds" << file->path()
                                    << resultText(asked) << s.context.lastMessage();
                keepSessionAfter(asked, "confirming a delete");
                s.context.clear();
                pending->fail(item, tr("The device did not confirm that the file was deleted."));
                continue;
            }
        } else if (s.isPtp) {
            qCWarning(lcDevice) << "libgphoto2 did not name the object it deleted for" << file->path()
                                << "; taking the device's OK as the confirmation";
        }
        pending->result.successful.push_back(item);
    }
    pending->finished = true;
    finishDelete(*pending);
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
    std::lock_guard guard(pending->mutex);
    if (pending->finished)
        return;
    pending->abandoned = true;
    qCWarning(lcDevice) << "a delete on" << m_identity.persistentId << "took longer than" << m_deleteTimeLimit.load()
                        << "ms; leaving it and renewing the session";
    // The stuck call keeps its own hold on the old session; the next
    // request opens a new one on a new worker thread.
    m_session.reset();
    m_worker->abandonRunningTask();
    for (const auto &item : pending->files) {
        const auto &done = pending->result;
        if (std::find(done.successful.begin(), done.successful.end(), item) == done.successful.end()
            && std::find(done.failed.begin(), done.failed.end(), item) == done.failed.end())
            pending->fail(item, tr("The device did not answer in time."));
    }
    finishDelete(*pending);
}

} // namespace ic::gphoto
