#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include "imagecapture/gphoto/DeviceAccess.h"

// The camera's parts: this file holds the items, the session and the
// delegate; GPhotoCameraCatalogue.cpp walks the device's folders,
// GPhotoCameraEvents.cpp listens for changes, GPhotoCameraThumbnails.cpp,
// GPhotoCameraDownloads.cpp and GPhotoCameraDeletes.cpp serve the requests,
// the last with the checked delete of GPhotoCameraObjectDelete.cpp. Every
// call into libgphoto2 is made under a LibraryCall (GPhotoLibrary.h).
//
// The worker-thread rule: every libgphoto2 call of a camera, and every use of
// its Session and of the fields marked "worker only", happens in a task of
// m_worker, one at a time. The only exception is a delete request whose time
// limit expired: its watchdog takes the worker's state over while the stuck
// task holds its own Session and touches nothing else (GPhotoCameraDeletes.cpp).
// Notifications and the catalogue go out through m_delivery, in order;
// m_byPath is read under m_mutex from any thread.

namespace ic::gphoto {

namespace {

// A device held by another program may be let go a moment later.
constexpr int ClaimAttempts = 4;
constexpr auto ClaimRetryDelay = 1s;

} // namespace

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

GPhotoCamera::Session::~Session()
{
    const LibraryCall call;
    if (opcodeWidget)
        gp_widget_free(opcodeWidget);
    if (!camera)
        return;
    std::lock_guard lock(globalMutex());
    gp_camera_exit(camera, context.get());
    if (isNetwork)
        GPhotoLibrary::keepStandardInputTaken();
    gp_camera_unref(camera);
    if (isNetwork)
        GPhotoLibrary::keepStandardInputTaken();
}

GPhotoCamera::GPhotoCamera(DeviceIdentity identity, CameraAddress address)
    : m_identity(std::move(identity))
    , m_address(std::move(address))
    , m_worker(std::make_unique<SerialQueue>(QStringLiteral("gphoto-camera")))
    , m_delivery(std::make_unique<SerialQueue>(QStringLiteral("gphoto-notify")))
    , m_watchdog(std::make_unique<SerialQueue>(QStringLiteral("gphoto-watchdog")))
    , m_catalogue(*m_delivery)
{
}

std::shared_ptr<GPhotoCamera> GPhotoCamera::create(DeviceIdentity identity, CameraAddress address,
                                                   std::shared_ptr<DeviceHolders> holders)
{
    auto camera = std::shared_ptr<GPhotoCamera>(new GPhotoCamera(std::move(identity), std::move(address)));
    camera->m_holders = holders ? std::move(holders) : desktopHolders();
    // A call left behind keeps the device (its USB interface claimed, its
    // connection open) until it returns: then a new session can be had.
    std::weak_ptr<GPhotoCamera> weak = camera;
    camera->m_worker->setAbandonedTaskEnded([weak] {
        if (auto self = weak.lock())
            self->m_worker->post([weak] {
                if (auto self = weak.lock(); self && !self->m_session && self->m_catalogueRead && !self->m_pollScheduled)
                    self->pollEvents();
            });
    });
    return camera;
}

GPhotoCamera::~GPhotoCamera()
{
    m_watchdog->stop();
    m_worker->stop();
    m_delivery->stop();
    m_session.reset();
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

void GPhotoCamera::addItemsLocked(const CameraItemList &items)
{
    m_catalogue.add(items, std::static_pointer_cast<CameraDevice>(shared_from_this()));
}

void GPhotoCamera::removeItemsLocked(const CameraItemList &items)
{
    if (items.empty())
        return;
    // By each item's own path, so that a delete costs the same in a catalogue
    // of any size; only the very object leaves, not a newer one at its path.
    for (const auto &item : items) {
        QString path;
        if (const auto file = std::dynamic_pointer_cast<GPhotoFile>(item))
            path = file->path();
        else if (const auto folder = std::dynamic_pointer_cast<GPhotoFolder>(item))
            path = folder->path();
        const auto found = m_byPath.constFind(path);
        if (found != m_byPath.cend() && found.value() == item)
            m_byPath.erase(found);
    }
    m_catalogue.remove(items, std::static_pointer_cast<CameraDevice>(shared_from_this()));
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
    if (m_session)
        return std::nullopt;
    std::optional<Error> error;
    m_session = newSession(&error);
    if (!m_session)
        return error;
    if (m_catalogueRead)
        schedulePoll(PollInterval); // a renewed session: keep listening
    return std::nullopt;
}

std::shared_ptr<GPhotoCamera::Session> GPhotoCamera::newSession(std::optional<Error> *error) const
{
    auto session = std::make_shared<Session>();
    auto fail = [&](Error e) {
        *error = std::move(e);
        return nullptr;
    };
    const auto abilities = abilitiesForModel(m_address.model);
    if (!abilities)
        return fail(Error{GP_ERROR_MODEL_NOT_FOUND,
                          tr("libgphoto2 has no driver for the model \"%1\".").arg(m_address.model)});
    session->isPtp = QString::fromUtf8(abilities->library).contains(QLatin1String("ptp2"));
    session->isNetwork = m_address.port.startsWith(QLatin1String("ptpip:"));
    session->transport = session->isNetwork ? PtpTransport::Ip : PtpTransport::Usb;

    const QString cannotOpen = tr("The device could not be opened.");
    int result = GP_OK;
    {
        const LibraryCall call;
        result = gp_camera_new(&session->camera);
        if (result >= GP_OK)
            result = gp_camera_set_abilities(session->camera, *abilities);
    }
    if (result < GP_OK)
        return fail(session->context.error(result, cannotOpen));
    {
        const LibraryCall call;
        std::lock_guard lock(globalMutex());
        GPPortInfoList *ports = nullptr;
        gp_port_info_list_new(&ports);
        result = gp_port_info_list_load(ports);
        if (result >= GP_OK) {
            const int index = gp_port_info_list_lookup_path(ports, m_address.port.toUtf8().constData());
            GPPortInfo info;
            if (index < GP_OK)
                result = index;
            else if ((result = gp_port_info_list_get_info(ports, index, &info)) >= GP_OK)
                result = gp_camera_set_port_info(session->camera, info);
        }
        gp_port_info_list_free(ports);
    }
    if (result < GP_OK)
        return fail(session->context.error(result, cannotOpen));

    // Our own call, left to itself past its time limit, may still hold the
    // device: no other program is to blame then.
    const bool heldByAbandonedCall = m_worker->abandonedTasks() > 0;
    std::optional<DeviceHolder> holder;
    bool holderLetGo = false;
    std::optional<Error> denied;
    for (int attempt = 1;; ++attempt) {
        {
            // Drivers read and write libgphoto2's settings while they start.
            const LibraryCall call;
            std::lock_guard lock(globalMutex());
            result = gp_camera_init(session->camera, session->context.get());
        }
        if (result >= GP_OK)
            break;
        // A node this user may not open is no other program's doing: no
        // holder to look for, nothing to wait for.
        if ((denied = noAccessError(m_address.port, result)))
            break;
        // The desktop may hold the device through a mount of its own: ask it
        // once to let go, then claim again.
        if (!holder && !heldByAbandonedCall && m_holders && (holder = m_holders->holderOf(m_address))) {
            const bool released = holderLetGo = m_holders->release(*holder);
            qCWarning(lcDevice).noquote() << m_address.port << "is held by" << holder->program
                                          << (released ? "which let it go" : "which did not let it go");
            if (released) {
                session->context.clear();
                attempt = 0;
                continue;
            }
        }
        if (result != GP_ERROR_IO_USB_CLAIM || attempt >= ClaimAttempts)
            break;
        session->context.clear();
        std::this_thread::sleep_for(ClaimRetryDelay);
    }
    if (result < GP_OK) {
        const Error failed = session->context.error(result, cannotOpen);
        if (denied)
            return fail(*denied);
        if (heldByAbandonedCall && m_worker->abandonedTasks() > 0) {
            qCWarning(lcDevice).noquote() << "could not open" << quotedForLog(m_address.port)
                                          << "while a call left to itself still holds it:" << failed.localizedDescription;
            return fail(Error{result, tr("The device stopped answering. Unplug it and connect it again.")});
        }
        if (holder && !holderLetGo)
            return fail(Error{result, tr("%1 is using this device and did not let go of it. Close it, or unmount the "
                                         "device in the file manager, and connect again.")
                                          .arg(holder->program)});
        if (result == GP_ERROR_IO_USB_CLAIM)
            return fail(Error{result, tr("Another program is using this device. Close it and connect again.")});
        return fail(failed);
    }
    qCInfo(lcDevice).noquote() << (m_catalogueRead ? "session renewed:" : "session opened:")
                               << quotedForLog(m_identity.persistentId) << "at" << quotedForLog(m_address.port);
    return session;
}

void GPhotoCamera::openSession()
{
    const auto error = ensureSession();
    notifyDelegate([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
        d.didOpenSession(self, error);
    });
    // A request for a file may have opened the session already; the
    // catalogue is read once, on the first request for a session.
    if (error || m_catalogueRead)
        return;
    m_catalogueRead = true;
    synchronise();
    schedulePoll(PollInterval);
}

void GPhotoCamera::closeSession()
{
    m_session.reset();
}

bool GPhotoCamera::keepSessionAfter(int result, const char *what)
{
    // A folder camera (a memory card) has no exchange to fall out of step.
    if (!m_session || !m_session->isPtp || endedCleanly(result, m_session->context.lastMessage()))
        return true;
    // The device may still be answering the failed request: whatever it
    // sends next could be taken for the answer to the next one. A new
    // session starts from a clean slate; the catalogue stays as it is.
    qCWarning(lcDevice).noquote() << "renewing the session with" << quotedForLog(m_identity.persistentId) << "after" << what
                        << "failed:" << resultText(result) << m_session->context.lastMessage();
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
        m_session.reset(); // the worker has ended: its state is ours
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
