/*
 * These are test helpers for cameras driven through libgphoto2. They point HOME at a temporary
 * folder and open a camera, either with a recording delegate or with the app's library and
 * transfer engine attached. They also build test media: JPEGs with an optional EXIF thumbnail
 * written with libexif, and a folder laid out like a memory card. The recorders take delegate
 * callbacks on whatever thread the camera uses. Each callback appends under the recorder's mutex
 * and notes whether it ran on the main thread. Each getter copies its vector or counter under that
 * mutex, so a test can poll while the camera keeps reporting.
 */
#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "core/Attachment.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <libexif/exif-data.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTest>

#include <cstdlib>
#include <cstring>

namespace gphototest {

void isolateHome()
{
    // Static, so the folder outlives every test and HOME stays valid until the program exits;
    // later calls reuse the same folder.
    static QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    if (PtpIpPeer::transportFromEnvironment() == PtpIpPeer::Transport::Usb) {
        // libgphoto2 waits 20 s for a USB answer; its own setting shortens
        // that, so that an answer the device holds back is late within a
        // test's time, as over PTP/IP.
        QDir(home.path()).mkpath(QStringLiteral(".gphoto"));
        QFile settings(home.filePath(QStringLiteral(".gphoto/settings")));
        // If the file cannot be opened, no setting is written and libgphoto2 keeps its own
        // timeout.
        if (settings.open(QIODevice::WriteOnly | QIODevice::Truncate))
            settings.write("ptp2=normal_timeout=3000\n");
    }
}

// The delegate is set before the session is requested, so the recorder is in place for the
// session's answer; the call returns without waiting for it.
RecordedCamera openRecorded(const PtpIpPeer &peer, const QString &id)
{
    RecordedCamera opened{ic::gphoto::GPhotoCamera::create(
                              {id, QStringLiteral("iPhone"), std::nullopt},
                              {QString::fromStdString(peer.model()), QString::fromStdString(peer.portPath())}),
                          std::make_shared<CameraRecorder>()};
    opened.camera->setDelegate(opened.recorder);
    opened.camera->requestOpenSession();
    return opened;
}

// Members are built in declaration order, camera then library then engine; all three exist before
// attachCamera binds them, and the session is requested only once they are bound.
AttachedCamera::AttachedCamera(const QString &model, const QString &port)
    : camera(ic::gphoto::GPhotoCamera::create({QStringLiteral("test"), QStringLiteral("iPhone"), std::nullopt},
                                              {model, port}))
    , library(MediaLibrary::create())
    , engine(TransferEngine::create())
{
    attachCamera(camera, library, engine);
    camera->requestOpenSession();
}

AttachedCamera::~AttachedCamera()
{
    // A weak pointer watches the camera without keeping it alive, so the wait below can tell when
    // the last owner let go.
    const std::weak_ptr<ic::gphoto::GPhotoCamera> gone = camera;
    camera.reset();
    library.reset();
    engine.reset();
    // The library and the engine let go of it in queued calls.
    const bool ended = QTest::qWaitFor([&] {
        // Runs pending deleteLater calls on each poll; qWaitFor processes other events itself.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return gone.expired();
    });
    // If the camera still exists when qWaitFor's timeout passes, the test only warns and goes on.
    if (!ended)
        qWarning("a camera outlived its test");
    // Reopens descriptor 0 if it was closed while the camera ran.
    PtpIpPeer::guardStandardInput();
}

namespace {

// The image is filled with the colour and its top-left quarter painted white, e.g. a 640 x 480
// image gets a 320 x 240 white block; it is saved as JPEG at quality 80.
QByteArray encodeJpeg(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, Qt::white);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

} // namespace

QByteArray makeJpeg(int width, int height, bool withThumbnail, QByteArray *thumbnail)
{
    QByteArray jpeg = encodeJpeg(width, height, QColor(40, 90, 160));
    if (!withThumbnail)
        return jpeg;

    // The thumbnail is 160 x 120 in another colour; its JPEG bytes go into the ExifData's data
    // buffer, from which exif_data_save_data serialises the block in Intel byte order.
    const QByteArray thumb = encodeJpeg(160, 120, QColor(200, 60, 30));
    if (thumbnail)
        *thumbnail = thumb;
    ExifData *exif = exif_data_new();
    exif_data_set_byte_order(exif, EXIF_BYTE_ORDER_INTEL);
    exif->data = static_cast<unsigned char *>(malloc(thumb.size()));
    std::memcpy(exif->data, thumb.constData(), thumb.size());
    exif->size = static_cast<unsigned int>(thumb.size());
    unsigned char *block = nullptr;
    unsigned int blockSize = 0;
    // libexif allocates block; it is released with free once copied into the segment.
    exif_data_save_data(exif, &block, &blockSize);
    exif_data_unref(exif);

    // The EXIF block goes into an APP1 segment right after the start-of-image marker.
    QByteArray app1("\xFF\xE1", 2);
    // The 16-bit length counts itself but not the marker: a 5000-byte block gives 5002, written
    // big-endian as 0x13 0x8A. The block must stay under 65534 bytes for the length to fit.
    const int length = static_cast<int>(blockSize) + 2;
    app1.append(static_cast<char>(length >> 8)).append(static_cast<char>(length & 0xff));
    app1.append(reinterpret_cast<const char *>(block), static_cast<qsizetype>(blockSize));
    free(block);
    // The segment goes between the start-of-image marker, the first two bytes, and the rest of the
    // encoded image.
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

// Creates the parent folders, then writes the whole buffer; a failed open or short write returns
// false. The buffer is flushed before the time is set so no pending write changes it afterwards.
// An invalid mtime leaves the time the write gave, and the result is then true.
bool writeFile(const QString &path, const QByteArray &data, const QDateTime &mtime)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        return false;
    file.flush();
    if (mtime.isValid())
        return file.setFileTime(mtime, QFileDevice::FileModificationTime);
    return true;
}

// All six files share one modification time, kept in mtime for tests to compare; IMG_0001's
// thumbnail bytes are kept in thumbnail.
FolderCard::FolderCard()
    : mtime(QDateTime::fromSecsSinceEpoch(1700000000))
{
    writeFile(path(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG")), makeJpeg(640, 480, true, &thumbnail), mtime);
    writeFile(path(QStringLiteral("DCIM/100APPLE/IMG_0002.JPG")), makeJpeg(320, 240, false), mtime);
    QByteArray movie(300 * 1024, '\0');
    // 300 KiB, 307200 bytes, where byte i is i * 7 + 3 truncated to a char; since 7 is odd the
    // pattern repeats only every 256 bytes. The MP4 gets the first 1000 of them.
    for (int i = 0; i < movie.size(); ++i)
        movie[i] = static_cast<char>(i * 7 + 3);
    writeFile(path(QStringLiteral("DCIM/101APPLE/IMG_0003.MOV")), movie, mtime);
    writeFile(path(QStringLiteral("DCIM/101APPLE/CLIP_0004.MP4")), movie.left(1000), mtime);
    writeFile(path(QStringLiteral("DCIM/101APPLE/EDITS/IMG_0005.JPG")), makeJpeg(64, 64, false), mtime);
    writeFile(path(QStringLiteral("DCIM/notes.txt")), "not a photo", mtime);
}

// ---------------------------------------------------------------- recorders

void CameraRecorder::note()
{
    // Compared with the application object's thread, so a QCoreApplication must exist. Once set
    // the flag stays true, and every caller holds m_mutex, which guards it.
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        m_onMain = true;
}

void CameraRecorder::didOpenSession(const std::shared_ptr<ic::Device> &, std::optional<ic::Error> error)
{
    // One entry per session answer, in arrival order, holding the error if one came.
    std::lock_guard lock(m_mutex);
    note();
    m_sessions.push_back(error);
}

void CameraRecorder::didRemoveDevice(const std::shared_ptr<ic::Device> &)
{
    std::lock_guard lock(m_mutex);
    note();
    ++m_removals;
}

void CameraRecorder::didEncounterError(const std::shared_ptr<ic::Device> &, std::optional<ic::Error>)
{
    std::lock_guard lock(m_mutex);
    note();
    ++m_errors;
}

void CameraRecorder::didAddItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items)
{
    std::lock_guard lock(m_mutex);
    note();
    m_added.push_back(items);
}

void CameraRecorder::didRemoveItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items)
{
    std::lock_guard lock(m_mutex);
    note();
    m_removed.push_back(items);
}

void CameraRecorder::deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<ic::CameraDevice> &)
{
    std::lock_guard lock(m_mutex);
    note();
    ++m_completes;
}

std::vector<std::optional<ic::Error>> CameraRecorder::sessions() const
{
    std::lock_guard lock(m_mutex);
    return m_sessions;
}

std::vector<ic::CameraItemList> CameraRecorder::added() const
{
    std::lock_guard lock(m_mutex);
    return m_added;
}

std::vector<ic::CameraItemList> CameraRecorder::removed() const
{
    std::lock_guard lock(m_mutex);
    return m_removed;
}

// Flattens every didAddItems batch, in arrival order, into one list.
ic::CameraItemList CameraRecorder::allAdded() const
{
    std::lock_guard lock(m_mutex);
    ic::CameraItemList all;
    for (const auto &list : m_added)
        all.insert(all.end(), list.begin(), list.end());
    return all;
}

int CameraRecorder::completes() const
{
    std::lock_guard lock(m_mutex);
    return m_completes;
}

int CameraRecorder::removals() const
{
    std::lock_guard lock(m_mutex);
    return m_removals;
}

int CameraRecorder::errors() const
{
    std::lock_guard lock(m_mutex);
    return m_errors;
}

bool CameraRecorder::onMainThread() const
{
    std::lock_guard lock(m_mutex);
    return m_onMain;
}

// Works on a copy from allAdded, so the lock is not held while searching. Items that are not files
// are skipped, the first file with the name wins, and nullptr means no match.
std::shared_ptr<ic::CameraFile> CameraRecorder::file(const QString &name) const
{
    for (const auto &item : allAdded()) {
        auto file = std::dynamic_pointer_cast<ic::CameraFile>(item);
        if (file && file->name() == name)
            return file;
    }
    return nullptr;
}

void BrowserRecorder::didAddDevice(ic::DeviceBrowser &, const std::shared_ptr<ic::Device> &device, bool)
{
    std::lock_guard lock(m_mutex);
    m_added.push_back(device);
}

void BrowserRecorder::didRemoveDevice(ic::DeviceBrowser &, const std::shared_ptr<ic::Device> &device, bool)
{
    std::lock_guard lock(m_mutex);
    m_removed.push_back(device);
}

std::vector<std::shared_ptr<ic::Device>> BrowserRecorder::added() const
{
    std::lock_guard lock(m_mutex);
    return m_added;
}

std::vector<std::shared_ptr<ic::Device>> BrowserRecorder::removed() const
{
    std::lock_guard lock(m_mutex);
    return m_removed;
}

// One ID per added device, in report order; a device without one yields a null QString, so
// positions line up with added().
QStringList BrowserRecorder::addedIds() const
{
    QStringList ids;
    for (const auto &device : added())
        ids.append(device->persistentIDString().value_or(QString()));
    return ids;
}

} // namespace gphototest
