#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

// The camera's parts: this file holds the items, the catalogue's index and
// the delegate; GPhotoSession.cpp opens sessions, GPhotoCameraCatalogue.cpp
// walks the device's folders, GPhotoCameraEvents.cpp listens for changes,
// GPhotoCameraThumbnails.cpp, GPhotoCameraDownloads.cpp and
// GPhotoCameraDeletes.cpp serve the requests, the last with the checked
// delete of GPhotoCameraObjectDelete.cpp. Every call into libgphoto2 is made
// under a LibraryCall (GPhotoLibrary.h).
//
// The threads: every libgphoto2 call of a camera is made by a task of
// m_worker, one at a time, with a Session the task holds; the worker's
// state is reached only through worker(). The watchdog (m_watchdog) bounds
// delete requests in time, and takes the worker's state over only through
// leaveStuckRequest() (PendingDelete.h). The catalogue's index is shared by
// every thread, under a LockedCatalogue; notifications and the catalogue go
// out through m_delivery, in order.

namespace ic::gphoto {

// Whether a failed call left the session as it was: the device answered the
// request with a refusal, or the library refused it before asking, so no
// part of the exchange is still on its way. Anything else (a timeout, an I/O
// error, an answer out of turn, our own sink failing mid-transfer) leaves
// the device's next words unknown. The library's own words name the device's
// answer; they are kept in English (GPhotoSupport.cpp). Words not listed
// here renew the session, which costs time but never a file.
bool endedCleanly(int result, const QString &message)
{
    if (result >= GP_OK)
        return true;
    switch (result) {
    case GP_ERROR_NOT_SUPPORTED:
    case GP_ERROR_BAD_PARAMETERS:
    case GP_ERROR_FILE_NOT_FOUND:
    case GP_ERROR_DIRECTORY_NOT_FOUND:
    case GP_ERROR_FILE_EXISTS:
    case GP_ERROR_DIRECTORY_EXISTS:
    case GP_ERROR_PATH_NOT_ABSOLUTE:
    case GP_ERROR_CAMERA_BUSY:
    case GP_ERROR_MODEL_NOT_FOUND:
        return true;
    case GP_ERROR: {
        static const char *const refusals[] = {
            "PTP No Thumbnail Present",  "PTP Access Denied",           "PTP Object Write Protected",
            "PTP Invalid Object Handle", "PTP Store Read Only",         "PTP Operation Not Supported",
            "PTP Parameter Not Supported", "PTP Invalid Parameter",     "PTP Store Not Available",
            "PTP Invalid Storage ID",    "PTP Invalid Parent Object",   "PTP Store Full",
            "PTP Device Busy",           "PTP Invalid Object Format Code",
        };
        return std::any_of(std::begin(refusals), std::end(refusals),
                           [&](const char *refusal) { return message == QLatin1String(refusal); });
    }
    default:
        return false;
    }
}

void failDetached(std::function<void()> fail)
{
    static SerialQueue answers(QStringLiteral("gphoto-gone"));
    answers.post(std::move(fail));
}

// ---------------------------------------------------------------- items

GPhotoFolder::GPhotoFolder(QString path, std::shared_ptr<CameraFolder> parent)
    : m_path(std::move(path))
    , m_name(m_path.mid(m_path.lastIndexOf(u'/') + 1))
    , m_parent(std::move(parent))
{
}

GPhotoFile::GPhotoFile(std::weak_ptr<GPhotoCamera> camera, FileFacts facts, std::shared_ptr<CameraFolder> parent)
    : m_camera(std::move(camera))
    , m_facts(std::move(facts))
    , m_parent(std::move(parent))
{
}

QString GPhotoFile::path() const
{
    return joinPath(m_facts.folderPath, m_facts.name);
}

void GPhotoFile::requestThumbnailData(ThumbnailCompletion completion)
{
    auto camera = m_camera.lock();
    if (!camera)
        return failDetached([completion] { completion(std::nullopt, goneError()); });
    auto self = std::static_pointer_cast<GPhotoFile>(shared_from_this());
    camera->m_worker->post([camera, self, completion] { camera->thumbnail(self, completion); },
                          SerialQueue::Lane::Background);
}

void GPhotoFile::requestDownload(const DownloadOptions &options, DownloadCompletion completion)
{
    auto camera = m_camera.lock();
    if (!camera)
        return failDetached([completion] { completion({}, goneError()); });
    auto self = std::static_pointer_cast<GPhotoFile>(shared_from_this());
    camera->m_worker->post([camera, self, options, completion] { camera->download(self, options, completion); });
}


GPhotoCamera::GPhotoCamera(DeviceIdentity identity, CameraAddress address, std::shared_ptr<DeviceHolders> holders)
    : m_identity(std::move(identity))
    , m_address(std::move(address))
    , m_worker(std::make_unique<SerialQueue>(QStringLiteral("gphoto-camera")))
    , m_delivery(std::make_unique<SerialQueue>(QStringLiteral("gphoto-notify")))
    , m_watchdog(std::make_unique<SerialQueue>(QStringLiteral("gphoto-watchdog")))
    , m_opener(std::make_unique<SessionOpener>(m_address, m_identity.persistentId, std::move(holders), *m_worker))
    , m_workerState(*m_worker)
    , m_catalogue(*m_delivery)
{
}

std::shared_ptr<GPhotoCamera> GPhotoCamera::create(DeviceIdentity identity, CameraAddress address,
                                                   std::shared_ptr<DeviceHolders> holders)
{
    auto camera = std::shared_ptr<GPhotoCamera>(
        new GPhotoCamera(std::move(identity), std::move(address), std::move(holders)));
    // A call left behind keeps the device (its USB interface claimed, its
    // connection open) until it returns: then a new session can be had.
    std::weak_ptr<GPhotoCamera> weak = camera;
    camera->m_worker->setAbandonedTaskEnded([weak] {
        if (auto self = weak.lock())
            self->m_worker->post([weak] {
                if (auto self = weak.lock()) {
                    const WorkerState &w = self->worker();
                    if (!w.session && w.catalogueRead && !w.pollScheduled)
                        self->pollEvents();
                }
            });
    });
    return camera;
}

GPhotoCamera::~GPhotoCamera()
{
    m_watchdog->stop();
    m_worker->stop();
    m_delivery->stop();
    m_workerState.afterStop().session.reset();
}

CameraItemList GPhotoCamera::catalogue() const
{
    return m_catalogue.items();
}

std::shared_ptr<DeviceDelegate> GPhotoCamera::delegate() const
{
    return m_catalogue.delegate();
}

void GPhotoCamera::setDelegate(std::weak_ptr<DeviceDelegate> delegate)
{
    m_catalogue.setDelegate(std::move(delegate), std::static_pointer_cast<CameraDevice>(shared_from_this()));
}

void GPhotoCamera::notifyDelegate(
    std::function<void(DeviceDelegate &, const std::shared_ptr<CameraDevice> &)> notify)
{
    m_catalogue.notifyDevice(std::move(notify), std::static_pointer_cast<CameraDevice>(shared_from_this()));
}

LockedCatalogue::LockedCatalogue(GPhotoCamera &camera)
    : m_camera(camera)
    , m_lock(camera.m_shared.m_mutex)
{
}

QHash<QString, std::shared_ptr<CameraItem>> &LockedCatalogue::byPath()
{
    return m_camera.m_shared.m_byPath;
}

void LockedCatalogue::add(const CameraItemList &items)
{
    m_camera.m_catalogue.add(items, std::static_pointer_cast<CameraDevice>(m_camera.shared_from_this()));
}

void LockedCatalogue::remove(const CameraItemList &items)
{
    if (items.empty())
        return;
    auto &byPath = this->byPath();
    for (const auto &item : items) {
        QString path;
        if (const auto file = std::dynamic_pointer_cast<GPhotoFile>(item))
            path = file->path();
        else if (const auto folder = std::dynamic_pointer_cast<GPhotoFolder>(item))
            path = folder->path();
        const auto found = byPath.constFind(path);
        if (found != byPath.cend() && found.value() == item)
            byPath.erase(found);
    }
    m_camera.m_catalogue.remove(items, std::static_pointer_cast<CameraDevice>(m_camera.shared_from_this()));
}

CameraItemList LockedCatalogue::items() const
{
    return m_camera.m_catalogue.items();
}

bool LockedCatalogue::isComplete() const
{
    return m_camera.m_catalogue.isComplete();
}

void LockedCatalogue::complete()
{
    m_camera.m_catalogue.complete(std::static_pointer_cast<CameraDevice>(m_camera.shared_from_this()));
}

void GPhotoCamera::requestOpenSession()
{
    auto self = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->post([self] { self->openSession(); });
}

std::optional<Error> GPhotoCamera::ensureSession()
{
    if (m_removed)
        return goneError();
    WorkerState &w = worker();
    if (w.session)
        return std::nullopt;
    std::optional<Error> error;
    w.session = m_opener->open(w.catalogueRead, &error);
    if (!w.session)
        return error;
    if (w.catalogueRead)
        schedulePoll(PollInterval); // a renewed session: keep listening
    return std::nullopt;
}

void GPhotoCamera::openSession()
{
    const auto error = ensureSession();
    notifyDelegate([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
        d.didOpenSession(self, error);
    });
    // A request for a file may have opened the session already; the
    // catalogue is read once, on the first request for a session.
    if (error || worker().catalogueRead)
        return;
    worker().catalogueRead = true;
    synchronise();
    schedulePoll(PollInterval);
}

void GPhotoCamera::closeSession()
{
    worker().session.reset();
}

bool GPhotoCamera::keepSessionAfter(int result, const char *what)
{
    // A folder camera (a memory card) has no exchange to fall out of step.
    const std::shared_ptr<Session> &session = worker().session;
    if (!session || !session->isPtp || endedCleanly(result, session->context.lastMessage()))
        return true;
    // The device may still be answering the failed request: whatever it
    // sends next could be taken for the answer to the next one. A new
    // session starts from a clean slate; the catalogue stays as it is.
    qCWarning(lcDevice).noquote() << "renewing the session with" << quotedForLog(m_identity.persistentId) << "after" << what
                        << "failed:" << resultText(result) << session->context.lastMessage();
    closeSession();
    return false;
}

void GPhotoCamera::close()
{
    m_removed = true;
    m_watchdog->stop();
    // A request still running is left to itself, with the session it uses:
    // the camera's end waits for no device.
    const bool left = m_worker->abandonRunningTask();
    m_worker->stop();
    m_delivery->stop();
    if (!left)
        m_workerState.afterStop().session.reset(); // the worker has ended: its state is ours
}

void GPhotoCamera::markRemoved()
{
    if (m_removed.exchange(true))
        return;
    auto self = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->post([self] { self->closeSession(); });
    notifyDelegate([](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) { d.didRemoveDevice(self); });
}

} // namespace ic::gphoto
