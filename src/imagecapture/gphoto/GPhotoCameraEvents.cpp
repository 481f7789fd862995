#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include <algorithm>

// Event polling: files added and removed while the camera is connected, on
// the camera's worker between requests.

namespace ic::gphoto {

void GPhotoCamera::schedulePoll(std::chrono::milliseconds delay)
{
    WorkerState &w = worker();
    if (w.pollScheduled || !w.session || !w.session->eventsSupported)
        return;
    w.pollScheduled = true;
    std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->postAfter(delay, [weak] {
        if (auto self = weak.lock()) {
            self->worker().pollScheduled = false;
            self->pollEvents();
        }
    });
}

void GPhotoCamera::renewForEventsLater(std::chrono::milliseconds delay)
{
    std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->postAfter(delay, [weak] {
        if (auto self = weak.lock()) {
            const WorkerState &w = self->worker();
            if (!w.session && !w.pollScheduled)
                self->pollEvents();
        }
    });
}

void GPhotoCamera::pollEvents()
{
    if (m_removed)
        return;
    if (!worker().session) {
        // The session was renewed after a failed exchange, or left behind
        // with a call past its time limit: files added from now on are heard
        // only on a new one, whether or not a request comes to open it.
        if (const auto error = ensureSession()) {
            qCWarning(lcDevice) << "could not renew the session with" << m_identity.persistentId << "to listen for"
                                << "events:" << error->localizedDescription;
            // A call left behind that still holds the device brings the next
            // try when it returns (GPhotoCamera::create); until then, trying
            // again cannot help.
            if (m_worker->abandonedTasks() == 0 && ++worker().pollFailures < MaxPollFailures)
                renewForEventsLater(2s);
            return;
        }
    }
    // While downloads and deletes follow one another the device is mostly
    // theirs. Over USB a wait for events holds it for tens of milliseconds
    // even when there are none (the driver's check of the interrupt pipe
    // waits for one): polled every PollInterval, a third of a transfer's
    // time. The device keeps its events until asked; they are heard once the
    // transfer pauses, or at the latest after BusyPollInterval.
    const auto now = std::chrono::steady_clock::now();
    const auto sinceRequest =
        now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_requestEnded.load()));
    const auto sincePoll = now - worker().lastPoll;
    if (sinceRequest < PollInterval && sincePoll < BusyPollInterval) {
        schedulePoll(std::chrono::ceil<std::chrono::milliseconds>(
            std::min<std::chrono::steady_clock::duration>(PollInterval - sinceRequest, BusyPollInterval - sincePoll)));
        return;
    }
    worker().lastPoll = now;
    Session &s = *worker().session;
    bool changed = false;
    for (int i = 0; i < MaxEventsPerPoll; ++i) {
        CameraEventType type = GP_EVENT_TIMEOUT;
        void *data = nullptr;
        const int result = inLibrary([&] {
            return gp_camera_wait_for_event(s.camera, i == 0 ? PollTimeoutMs : 0, &type, &data, s.context.get());
        });
        if (result == GP_ERROR_NOT_SUPPORTED) {
            s.context.clear();
            s.eventsSupported = false;
            return;
        }
        if (result < GP_OK) {
            free(data);
            // Judged by the library's words, which the session still holds.
            if (keepSessionAfter(result, "waiting for events"))
                s.context.clear();
            if (++worker().pollFailures >= MaxPollFailures) {
                qCWarning(lcDevice).noquote() << "The device stopped answering:" << resultText(result);
                const Error error{result, tr("The device stopped answering.")};
                notifyDelegate([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
                    d.didEncounterError(self, error);
                });
                return; // the device stopped answering; the browser will see it go
            }
            break;
        }
        s.context.clear();
        worker().pollFailures = 0;
        switch (type) {
        case GP_EVENT_TIMEOUT:
        case GP_EVENT_CAPTURE_COMPLETE:
            break;
        case GP_EVENT_FILE_ADDED:
            // A new file in a known folder is added alone; anything else is
            // found by reading the folders again.
            if (auto *where = static_cast<CameraFilePath *>(data);
                !where || !addFile(QString::fromUtf8(where->folder), QString::fromUtf8(where->name)))
                changed = true;
            break;
        case GP_EVENT_FOLDER_ADDED:
        case GP_EVENT_FILE_CHANGED:
            changed = true;
            break;
        case GP_EVENT_UNKNOWN:
            if (unknownEventChangesFiles(static_cast<const char *>(data)))
                changed = true;
            break;
        }
        free(data);
        if (type == GP_EVENT_TIMEOUT)
            break;
    }
    if (changed && worker().session) {
        inLibrary([&] { return gp_filesystem_reset(s.camera->fs); });
        synchronise();
    }
    if (!worker().session) {
        // Renewed by the next request, or here before long.
        renewForEventsLater(2s);
        return;
    }
    schedulePoll(worker().pollFailures > 0 ? 2s : PollInterval);
}

} // namespace ic::gphoto
