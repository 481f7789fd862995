#include "imagecapture/gphoto/GPhotoCamera.h"

#include "imagecapture/Logging.h"
#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/SerialQueue.h"
#include "imagecapture/gphoto/GPhotoSupport.h"

#include <libexif/exif-data.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace ic::gphoto {

namespace {

using namespace std::chrono_literals;

// An idle camera is asked for events this often, each time waiting at most
// PollTimeout, so that a queued request never waits long behind a poll.
constexpr auto PollInterval = 250ms;
constexpr int PollTimeoutMs = 40;
constexpr int MaxEventsPerPoll = 64;
constexpr int MaxPollFailures = 5;

// A device held by another program may be let go a moment later.
constexpr int ClaimAttempts = 4;
constexpr auto ClaimRetryDelay = 1s;

// The storage a locked or untrusted iPhone shows in place of its photos.
const QString LockedStorage = QStringLiteral("store_feedface");

QString tr(const char *text)
{
    return QCoreApplication::translate("Zelk", text);
}

Error goneError()
{
    return Error{GP_ERROR_IO, tr("The device is no longer connected.")};
}

// A PTP object info tells sizes in 32 bits: 0xFFFFFFFF stands for "4 GiB or
// more", a size nobody knows.
constexpr qint64 UnknownSize = 0xFFFFFFFF;
// Bytes asked for at a time when a file is read in parts.
constexpr quint64 ReadPart = 8 << 20;

QString tooLargeText()
{
    return tr("This file is 4 GB or larger and could not be read whole from this device. It was kept on the device.");
}

QString listedEmptyText()
{
    return tr("The device lists this file as empty, and it could not be read to make sure. It was kept on the device.");
}

QString noProperAnswerText()
{
    return tr("The device did not answer properly. The file was kept on the device.");
}

QString readFailedText()
{
    return tr("The file could not be read from the device. It was kept on the device.");
}

// libgphoto2 2.5.30 reports success for a delete whose DeleteObject failed,
// refused or unanswered alike, and says so only in its log. The errors it
// logs are kept per thread, so a worker can read what its own call met.
thread_local QString lastLoggedError;

void keepLoggedError(GPLogLevel, const char *, const char *text, void *)
{
    lastLoggedError = QString::fromUtf8(text);
}

void watchLoggedErrors()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lock(globalMutex());
        gp_log_add_func(GP_LOG_ERROR, &keepLoggedError, nullptr);
    });
}

// Whether a failed call left the session as it was: the device answered the
// request with a refusal, or the library refused it before asking, so no
// part of the exchange is still on its way. Anything else (a timeout, an I/O
// error, an answer out of turn, our own sink failing mid-transfer) leaves
// the device's next words unknown. The library's own words name the device's
// answer; in another language they do not match, and the session is renewed,
// which costs time but never a file.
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
            "PTP No Thumbnail Present", "PTP Access Denied",      "PTP Object Write Protected",
            "PTP Invalid Object Handle", "PTP Store Read Only",   "PTP Operation Not Supported",
            "PTP Parameter Not Supported", "PTP Invalid Parameter", "PTP Store Not Available",
        };
        return std::any_of(std::begin(refusals), std::end(refusals),
                           [&](const char *refusal) { return message == QLatin1String(refusal); });
    }
    default:
        return false;
    }
}

QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Fails the completion off the caller's thread, as every completion comes
// from a thread of the service.
template<typename F>
void failDetached(F &&fail)
{
    std::thread(std::forward<F>(fail)).detach();
}


// The JPEG thumbnail embedded in an EXIF block, if any.
std::optional<QByteArray> exifThumbnail(const char *data, unsigned long size)
{
    ExifData *exif = exif_data_new_from_data(reinterpret_cast<const unsigned char *>(data),
                                             static_cast<unsigned int>(size));
    if (!exif)
        return std::nullopt;
    std::optional<QByteArray> thumbnail;
    if (exif->data && exif->size > 0)
        thumbnail = QByteArray(reinterpret_cast<const char *>(exif->data), static_cast<qsizetype>(exif->size));
    exif_data_unref(exif);
    return thumbnail;
}

// A JPEG decoded straight to thumbnail size (twice the 130-point tile, for
// dense screens): the decoder scales while it reads, so the whole image is
// never held at full size. Nothing for data that does not decode.
std::optional<QByteArray> scaledJpegThumbnail(const char *data, unsigned long size)
{
    constexpr int kThumbnailSide = 260;
    QByteArray bytes = QByteArray::fromRawData(data, static_cast<qsizetype>(size));
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source, "jpeg");
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid())
        return std::nullopt;
    if (full.width() > kThumbnailSide || full.height() > kThumbnailSide)
        reader.setScaledSize(full.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    QByteArray jpeg;
    QBuffer target(&jpeg);
    target.open(QIODevice::WriteOnly);
    if (!image.save(&target, "JPEG", 80))
        return std::nullopt;
    return jpeg;
}

// A large file's pages are handed to the disk while the rest still arrives,
// so that the flush before the rename has little left to wait for.
constexpr qint64 WritebackChunk = 8 << 20;

struct DownloadSink {
    SafeFileWriter *writer;
    std::optional<Error> error;
    qint64 written = 0;
    qint64 handedToDisk = 0;
};

int writeToSink(void *priv, unsigned char *data, uint64_t *len)
{
    auto *sink = static_cast<DownloadSink *>(priv);
    if (sink->error)
        return GP_ERROR_IO_WRITE;
    if (auto error = sink->writer->write(reinterpret_cast<const char *>(data), static_cast<qint64>(*len))) {
        sink->error = error;
        return GP_ERROR_IO_WRITE;
    }
    sink->written += static_cast<qint64>(*len);
    if (sink->written - sink->handedToDisk >= WritebackChunk) {
        ::sync_file_range(sink->writer->fd(), sink->handedToDisk, sink->written - sink->handedToDisk,
                          SYNC_FILE_RANGE_WRITE);
        sink->handedToDisk = sink->written;
    }
    return GP_OK;
}

struct GPFile {
    ::CameraFile *file = nullptr;
    GPFile() { gp_file_new(&file); }
    GPFile(CameraFileHandler *handler, void *priv) { gp_file_new_from_handler(&file, handler, priv); }
    ~GPFile()
    {
        if (file)
            gp_file_unref(file);
    }
    GPFile(const GPFile &) = delete;
    GPFile &operator=(const GPFile &) = delete;
};

struct GPList {
    CameraList *list = nullptr;
    GPList() { gp_list_new(&list); }
    ~GPList() { gp_list_unref(list); }
    GPList(const GPList &) = delete;
    GPList &operator=(const GPList &) = delete;
    QStringList names() const
    {
        QStringList result;
        const int n = gp_list_count(list);
        for (int i = 0; i < n; ++i) {
            const char *name = nullptr;
            if (gp_list_get_name(list, i, &name) == GP_OK && name)
                result.append(QString::fromUtf8(name));
        }
        return result;
    }
};

} // namespace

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

// ---------------------------------------------------------------- session

// libgphoto2 2.5.30 closes descriptor 0, which it never opened, when a
// PTP/IP camera exits and again when it is freed. Whatever sits at 0 by then
// (a download being written, say) would be closed under its owner, so 0 is
// kept taken by /dev/null.
static void keepStandardInputTaken()
{
    if (::fcntl(0, F_GETFD) == -1 && errno == EBADF) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd > 0)
            ::close(fd); // 0 was taken again meanwhile
    }
}

struct GPhotoCamera::Session {
    ::Camera *camera = nullptr;
    Context context;
    bool isPtp = false;
    bool isNetwork = false;
    bool eventsSupported = true;

    ~Session()
    {
        if (!camera)
            return;
        std::lock_guard lock(globalMutex());
        gp_camera_exit(camera, context.get());
        if (isNetwork)
            keepStandardInputTaken();
        gp_camera_unref(camera);
        if (isNetwork)
            keepStandardInputTaken();
    }
};

// One pass over the device's folders: every path seen (what is not seen has
// left the device), and the storage folders at the root.
struct GPhotoCamera::Walk {
    QSet<QString> seen;
    QStringList storages;
};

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
    QSet<const CameraItem *> gone;
    for (const auto &item : items)
        gone.insert(item.get());
    for (auto it = m_byPath.begin(); it != m_byPath.end();) {
        if (gone.contains(it.value().get()))
            it = m_byPath.erase(it);
        else
            ++it;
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

    auto session = std::make_unique<Session>();
    const auto abilities = abilitiesForModel(m_address.model);
    if (!abilities)
        return Error{GP_ERROR_MODEL_NOT_FOUND,
                     tr("libgphoto2 has no driver for the model \"%1\".").arg(m_address.model)};
    session->isPtp = QString::fromUtf8(abilities->library).contains(QLatin1String("ptp2"));
    session->isNetwork = m_address.port.startsWith(QLatin1String("ptpip:"));

    const QString cannotOpen = tr("The device could not be opened.");
    int result = gp_camera_new(&session->camera);
    if (result < GP_OK)
        return session->context.error(result, cannotOpen);
    result = gp_camera_set_abilities(session->camera, *abilities);
    if (result < GP_OK)
        return session->context.error(result, cannotOpen);
    {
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
        return session->context.error(result, cannotOpen);

    std::optional<DeviceHolder> holder;
    for (int attempt = 1;; ++attempt) {
        {
            // Drivers read and write libgphoto2's settings while they start.
            std::lock_guard lock(globalMutex());
            result = gp_camera_init(session->camera, session->context.get());
        }
        if (result >= GP_OK)
            break;
        // The desktop may hold the device through a mount of its own: ask it
        // once to let go, then claim again.
        if (!holder && m_holders && (holder = m_holders->holderOf(m_address))) {
            const bool released = m_holders->release(*holder);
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
        if (holder)
            return Error{result, tr("%1 is using this device and did not let go of it. Close it, or unmount the "
                                    "device in the file manager, and connect again.")
                                     .arg(holder->program)};
        if (result == GP_ERROR_IO_USB_CLAIM)
            return Error{result, tr("Another program is using this device. Close it and connect again.")};
        return failed;
    }
    m_session = std::move(session);
    if (m_catalogueRead)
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
    qCWarning(lcDevice) << "renewing the session with" << m_identity.persistentId << "after" << what
                        << "failed:" << resultText(result) << m_session->context.lastMessage();
    closeSession();
    return false;
}

void GPhotoCamera::markRemoved()
{
    if (m_removed.exchange(true))
        return;
    auto self = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->post([self] { self->closeSession(); });
    notifyDelegate([](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) { d.didRemoveDevice(self); });
}

// ---------------------------------------------------------------- catalogue

void GPhotoCamera::synchronise()
{
    if (!m_session)
        return;
    Walk walk;
    walkFolder(walk, QStringLiteral("/"), nullptr);

    // A locked or untrusted iPhone shows no storage, or only an empty stand-in.
    // The driver lists a made-up storage folder when the device has none, so
    // the device's own storage list decides where it can be had.
    bool locked = false;
    if (m_session->isPtp) {
        QStringList storages = walk.storages;
        CameraStorageInformation *info = nullptr;
        int count = 0;
        if (gp_camera_get_storageinfo(m_session->camera, &info, &count, m_session->context.get()) >= GP_OK) {
            storages.clear();
            for (int i = 0; i < count; ++i) {
                if (info[i].fields & GP_STORAGEINFO_BASE)
                    storages.append(QString::fromUtf8(info[i].basedir).remove(0, 1));
            }
            free(info);
        }
        m_session->context.clear();
        locked = std::none_of(storages.begin(), storages.end(), [](const QString &s) { return s != LockedStorage; });
    }

    std::lock_guard lock(m_mutex);
    CameraItemList removed;
    for (const auto &item : m_catalogue.items()) {
        QString path;
        if (auto file = std::dynamic_pointer_cast<GPhotoFile>(item))
            path = file->path();
        else if (auto folder = std::dynamic_pointer_cast<GPhotoFolder>(item))
            path = folder->path();
        if (!walk.seen.contains(path))
            removed.push_back(item);
    }
    removeItemsLocked(removed);
    m_locked = locked;
    if (!locked && !m_catalogue.isComplete())
        m_catalogue.complete(std::static_pointer_cast<CameraDevice>(shared_from_this()));
}

std::shared_ptr<GPhotoFile> GPhotoCamera::makeFile(const QString &folderPath, const QString &name,
                                                   const std::shared_ptr<CameraFolder> &folder)
{
    Session &s = *m_session;
    CameraFileInfo info{};
    FileFacts facts;
    facts.folderPath = folderPath;
    facts.name = name;
    QString mime;
    if (gp_camera_file_get_info(s.camera, folderPath.toUtf8().constData(), name.toUtf8().constData(), &info,
                                s.context.get()) >= GP_OK) {
        if (info.file.fields & GP_FILE_INFO_SIZE)
            facts.size = static_cast<qint64>(info.file.size);
        if (info.file.fields & GP_FILE_INFO_TYPE)
            mime = QString::fromUtf8(info.file.type);
        // The one date libgphoto2 hands out; 0 is its word for none (the PTP
        // driver's for an empty or unreadable date text). A date before 1970
        // is negative and as good as any other.
        if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime != 0)
            facts.creationDate = QDateTime::fromSecsSinceEpoch(info.file.mtime);
    }
    s.context.clear();
    facts.uti = utiFor(mime, name);
    return std::make_shared<GPhotoFile>(std::static_pointer_cast<GPhotoCamera>(shared_from_this()), std::move(facts),
                                        folder);
}

bool GPhotoCamera::addFile(const QString &folderPath, const QString &name)
{
    const QString path = joinPath(folderPath, name);
    std::shared_ptr<CameraFolder> folder;
    {
        std::lock_guard lock(m_mutex);
        if (m_byPath.contains(path))
            return true;
        if (folderPath != QLatin1String("/")) {
            folder = std::dynamic_pointer_cast<CameraFolder>(m_byPath.value(folderPath));
            if (!folder)
                return false;
        }
    }
    auto file = makeFile(folderPath, name, folder);
    std::lock_guard lock(m_mutex);
    m_byPath.insert(path, file);
    addItemsLocked({file});
    return true;
}

void GPhotoCamera::walkFolder(Walk &walk, const QString &path, const std::shared_ptr<CameraFolder> &folder)
{
    Session &s = *m_session;
    const QByteArray folderPath = path.toUtf8();

    CameraItemList added;
    if (folder) {
        walk.seen.insert(path);
        std::lock_guard lock(m_mutex);
        if (!m_byPath.contains(path)) {
            m_byPath.insert(path, folder);
            added.push_back(folder);
        }
    }

    GPList files;
    if (gp_camera_folder_list_files(s.camera, folderPath.constData(), files.list, s.context.get()) >= GP_OK) {
        for (const QString &name : files.names()) {
            const QString filePath = joinPath(path, name);
            walk.seen.insert(filePath);
            {
                std::lock_guard lock(m_mutex);
                if (m_byPath.contains(filePath))
                    continue;
            }
            auto file = makeFile(path, name, folder);
            std::lock_guard lock(m_mutex);
            m_byPath.insert(filePath, file);
            added.push_back(file);
        }
    }
    s.context.clear();
    {
        std::lock_guard lock(m_mutex);
        addItemsLocked(added);
    }

    GPList folders;
    if (gp_camera_folder_list_folders(s.camera, folderPath.constData(), folders.list, s.context.get()) < GP_OK) {
        s.context.clear();
        return; // this folder's subfolders are out of reach; the walk goes on elsewhere
    }
    for (const QString &name : folders.names()) {
        if (path == QLatin1String("/") && name.startsWith(QLatin1String("store_")))
            walk.storages.append(name);
        const QString childPath = joinPath(path, name);
        std::shared_ptr<CameraFolder> child;
        {
            std::lock_guard lock(m_mutex);
            child = std::dynamic_pointer_cast<CameraFolder>(m_byPath.value(childPath));
        }
        if (!child)
            child = std::make_shared<GPhotoFolder>(childPath, folder);
        walkFolder(walk, childPath, child);
    }
}

// ---------------------------------------------------------------- events

void GPhotoCamera::schedulePoll(std::chrono::milliseconds delay)
{
    if (m_pollScheduled || !m_session || !m_session->eventsSupported)
        return;
    m_pollScheduled = true;
    std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
    m_worker->postAfter(delay, [weak] {
        if (auto self = weak.lock()) {
            self->m_pollScheduled = false;
            self->pollEvents();
        }
    });
}

void GPhotoCamera::pollEvents()
{
    if (!m_session || m_removed)
        return;
    Session &s = *m_session;
    bool changed = false;
    for (int i = 0; i < MaxEventsPerPoll; ++i) {
        CameraEventType type = GP_EVENT_TIMEOUT;
        void *data = nullptr;
        const int result = gp_camera_wait_for_event(s.camera, i == 0 ? PollTimeoutMs : 0, &type, &data, s.context.get());
        s.context.clear();
        if (result == GP_ERROR_NOT_SUPPORTED) {
            s.eventsSupported = false;
            return;
        }
        if (result < GP_OK) {
            free(data);
            keepSessionAfter(result, "waiting for events");
            if (++m_pollFailures >= MaxPollFailures) {
                qCWarning(lcDevice) << "The device stopped answering:" << resultText(result);
                const Error error{result, tr("The device stopped answering.")};
                notifyDelegate([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
                    d.didEncounterError(self, error);
                });
                return; // the device stopped answering; the browser will see it go
            }
            break;
        }
        m_pollFailures = 0;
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
    if (changed && m_session) {
        gp_filesystem_reset(s.camera->fs);
        synchronise();
    }
    if (!m_session) {
        // Renewed on the next request, or by the next poll.
        std::weak_ptr<GPhotoCamera> weak = std::static_pointer_cast<GPhotoCamera>(shared_from_this());
        m_worker->postAfter(2s, [weak] {
            if (auto self = weak.lock(); self && !self->m_session && !self->m_removed)
                self->ensureSession();
        });
        return;
    }
    schedulePoll(m_pollFailures > 0 ? 2s : PollInterval);
}

// ---------------------------------------------------------------- files

void GPhotoCamera::thumbnail(const std::shared_ptr<GPhotoFile> &file, const ThumbnailCompletion &completion)
{
    if (auto error = ensureSession())
        return completion(std::nullopt, error);
    Session &s = *m_session;
    const QByteArray folder = file->facts().folderPath.toUtf8();
    const QByteArray name = file->facts().name.toUtf8();

    {
        GPFile preview;
        const int result = gp_camera_file_get(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_PREVIEW,
                                              preview.file, s.context.get());
        if (result >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            if (gp_file_get_data_and_size(preview.file, &data, &size) >= GP_OK && data && size > 0)
                return completion(QByteArray(data, static_cast<qsizetype>(size)), std::nullopt);
        }
        if (!keepSessionAfter(result, "reading a thumbnail"))
            return completion(std::nullopt, Error{result, tr("The device did not answer properly.")});
        s.context.clear();
    }
    // Drivers without previews (a memory card) may still reach the
    // thumbnail that the camera embedded in a JPEG's EXIF block.
    if (file->facts().uti == QLatin1String("public.jpeg")) {
        GPFile exif;
        const int result = gp_camera_file_get(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_EXIF,
                                              exif.file, s.context.get());
        if (result >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            if (gp_file_get_data_and_size(exif.file, &data, &size) >= GP_OK && data && size > 0) {
                if (auto thumbnail = exifThumbnail(data, size))
                    return completion(thumbnail, std::nullopt);
            }
        }
        if (!keepSessionAfter(result, "reading a thumbnail"))
            return completion(std::nullopt, Error{result, tr("The device did not answer properly.")});
        s.context.clear();
        // No thumbnail anywhere: the image itself, read from the card and
        // decoded at thumbnail size here on the worker.
        GPFile whole;
        const int read = gp_camera_file_get(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL,
                                            whole.file, s.context.get());
        if (read >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            if (gp_file_get_data_and_size(whole.file, &data, &size) >= GP_OK && data && size > 0) {
                if (auto thumbnail = scaledJpegThumbnail(data, size))
                    return completion(thumbnail, std::nullopt);
            }
        }
        if (!keepSessionAfter(read, "reading a file for its thumbnail"))
            return completion(std::nullopt, Error{read, tr("The device did not answer properly.")});
        s.context.clear();
    }
    completion(std::nullopt, Error{GP_ERROR_NOT_SUPPORTED, tr("The device has no thumbnail for this file.")});
}

std::optional<bool> GPhotoCamera::readsInParts(const std::shared_ptr<GPhotoFile> &file, quint64 offset,
                                               std::optional<Error> *error)
{
    Session &s = *m_session;
    char byte = 0;
    uint64_t size = 1;
    const int result = gp_camera_file_read(s.camera, file->facts().folderPath.toUtf8().constData(),
                                           file->facts().name.toUtf8().constData(), GP_FILE_TYPE_NORMAL, offset,
                                           &byte, &size, s.context.get());
    if (result >= GP_OK) {
        s.context.clear();
        return true;
    }
    if (result == GP_ERROR_NOT_SUPPORTED) {
        s.context.clear();
        return false;
    }
    qCWarning(lcDevice) << "could not read a part of" << file->path() << resultText(result)
                        << s.context.lastMessage();
    keepSessionAfter(result, "reading a part of a file");
    *error = Error{result, readFailedText()};
    return std::nullopt;
}

void GPhotoCamera::download(const std::shared_ptr<GPhotoFile> &file, const DownloadOptions &options,
                            const DownloadCompletion &completion)
{
    if (auto error = ensureSession())
        return completion({}, error);
    {
        std::lock_guard lock(m_mutex);
        if (m_byPath.value(file->path()) != file)
            return completion({}, Error{GP_ERROR_FILE_NOT_FOUND, tr("The file is no longer on the device.")});
    }

    // The size the device lists decides how the file can be read whole, and
    // whether what arrived can be known to be all of it.
    // A folder camera's sizes are the filesystem's own; a PTP device's are
    // 32-bit and sometimes not yet known.
    const bool ptp = m_session->isPtp;
    const qint64 listed = file->facts().size;
    if (ptp && listed == 0) {
        // libgphoto2 hands out nothing for an object listed as empty, and
        // lets no part of it be read: a video the device has not measured
        // yet would be copied empty and look complete.
        qCWarning(lcDevice) << file->path() << "is listed as empty; kept on the device";
        return completion({}, Error{GP_ERROR_NOT_SUPPORTED, listedEmptyText()});
    }
    bool inParts = false;
    if (ptp && listed >= UnknownSize) {
        // At 4 GiB and more, libgphoto2 reads the whole object only through a
        // single GetObject over USB (its PTP/IP reader keeps the low 32 bits
        // of the length) or, where the device offers 64-bit partial reads and
        // has told the true size, part by part. With the size unknown, a
        // device that offers partial reads is read for exactly 0xFFFFFFFF
        // bytes: never whole.
        std::optional<Error> error;
        const auto parts = readsInParts(file, listed == UnknownSize ? 0 : quint64(UnknownSize) + 1, &error);
        if (!parts)
            return completion({}, error);
        inParts = listed > UnknownSize && *parts;
        const bool whole = inParts || (!*parts && !m_session->isNetwork);
        if (!whole) {
            qCWarning(lcDevice) << file->path() << "is 4 GiB or larger and cannot be read whole here; listed size"
                                << listed;
            return completion({}, Error{GP_ERROR_NOT_SUPPORTED, tooLargeText()});
        }
    }

    Session &s = *m_session;
    SafeFileWriter writer;
    if (auto error = writer.open(options.downloadsDirectory, options.saveAsFilename))
        return completion({}, error);

    // The driver streams the file through the handler into the writer, which
    // hashes it on the way: a large video never sits in memory.
    DownloadSink sink{&writer, std::nullopt};
    const QByteArray folder = file->facts().folderPath.toUtf8();
    const QByteArray name = file->facts().name.toUtf8();
    int result = GP_OK;
    if (inParts) {
        std::vector<unsigned char> part(ReadPart);
        for (quint64 offset = 0; offset < quint64(listed) && result >= GP_OK && !sink.error;) {
            uint64_t size = std::min<quint64>(ReadPart, quint64(listed) - offset);
            result = gp_camera_file_read(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL,
                                         offset, reinterpret_cast<char *>(part.data()), &size, s.context.get());
            if (result < GP_OK || size == 0)
                break;
            writeToSink(&sink, part.data(), &size);
            offset += size;
        }
    } else {
        CameraFileHandler handler{};
        handler.write = &writeToSink;
        GPFile target(&handler, &sink);
        result = gp_camera_file_get(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL,
                                    target.file, s.context.get());
    }
    if (sink.error) {
        writer.abandon();
        // The rest of the object may still be on its way.
        keepSessionAfter(GP_ERROR_IO_WRITE, "saving a file");
        if (m_session)
            m_session->context.clear();
        return completion({}, sink.error);
    }
    if (result < GP_OK) {
        writer.abandon();
        qCWarning(lcDevice) << "could not read" << file->path() << resultText(result)
                            << s.context.lastMessage();
        if (!keepSessionAfter(result, "reading a file"))
            return completion({}, Error{result, noProperAnswerText()});
        return completion({}, s.context.error(result, tr("The file could not be read from the device.")));
    }
    if ((ptp && listed == UnknownSize && sink.written <= UnknownSize) || (inParts && sink.written != listed)) {
        // Whatever arrived, it cannot be shown to be all of the file.
        writer.abandon();
        qCWarning(lcDevice) << file->path() << "arrived with" << sink.written << "bytes; listed size" << listed;
        return completion({}, Error{GP_ERROR_CORRUPTED_DATA, tooLargeText()});
    }
    DownloadResult downloaded;
    if (auto error = writer.commit(&downloaded))
        return completion({}, error);
    completion(downloaded, std::nullopt);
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
    watchLoggedErrors();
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
        if (!call([&] {
                lastLoggedError.clear();
                deleted = gp_camera_file_delete(s.camera, folder.constData(), name.constData(), s.context.get());
                logged = lastLoggedError;
            }))
            return;
        // libgphoto2 reports success whatever the DeleteObject met and logs
        // the failure: "... failed: PTP Access Denied (0x200f)". Codes below
        // 0x1000 are the library's own (I/O error, timeout), the rest the
        // device's answer. The device's own OK, for the object libgphoto2
        // resolved, is the confirmation: looking the name up afterwards
        // would be answered from the library's cache, or find another
        // object of the same visible name.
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
