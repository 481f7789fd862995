// The PTP/IP peer, driven through libgphoto2's own PTP driver: what the
// gphoto backend's tests rely on when they use the peer as a phone.

#include "ptpip_fixture.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gphoto2/gphoto2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

const QString Store = QStringLiteral("/store_00010001");

QByteArray toBytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

std::vector<uint8_t> fromBytes(const QByteArray &b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

PtpIpPeer::File makeFile(const std::string &name, size_t size, uint32_t seed)
{
    PtpIpPeer::File f;
    f.name = name;
    f.data = PtpIpPeer::patternBytes(size, seed);
    return f;
}

struct GpEvent
{
    CameraEventType type = GP_EVENT_UNKNOWN;
    QString folder;
    QString name;
    QString text;
};

// A libgphoto2 camera on the peer's port, opened as a PTP/IP camera.
class GpCamera
{
public:
    GpCamera(CameraAbilitiesList *abilities, GPPortInfoList *ports, const std::string &portPath)
    {
        m_context = gp_context_new();
        gp_camera_new(&m_camera);
        CameraAbilities a;
        const int model = gp_abilities_list_lookup_model(abilities, "PTP/IP Camera");
        if (model >= 0 && gp_abilities_list_get_abilities(abilities, model, &a) == GP_OK)
            gp_camera_set_abilities(m_camera, a);
        GPPortInfo info;
        const int port = gp_port_info_list_lookup_path(ports, portPath.c_str());
        if (port >= 0 && gp_port_info_list_get_info(ports, port, &info) == GP_OK)
            gp_camera_set_port_info(m_camera, info);
    }
    ~GpCamera()
    {
        gp_camera_exit(m_camera, m_context);
        gp_camera_unref(m_camera);
        gp_context_unref(m_context);
        PtpIpPeer::guardStandardInput();
    }
    GpCamera(const GpCamera &) = delete;
    GpCamera &operator=(const GpCamera &) = delete;

    int init() { return gp_camera_init(m_camera, m_context); }

    QStringList folders(const QString &folder, int *result = nullptr)
    {
        return names(folder, result, gp_camera_folder_list_folders);
    }
    QStringList files(const QString &folder, int *result = nullptr)
    {
        return names(folder, result, gp_camera_folder_list_files);
    }

    int get(const QString &folder, const QString &name, CameraFileType type, QByteArray *out)
    {
        CameraFile *file = nullptr;
        gp_file_new(&file);
        int r = gp_camera_file_get(m_camera, folder.toUtf8().constData(), name.toUtf8().constData(), type, file,
                                   m_context);
        if (r >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            r = gp_file_get_data_and_size(file, &data, &size);
            *out = QByteArray(data, qsizetype(size));
        }
        gp_file_unref(file);
        return r;
    }

    int info(const QString &folder, const QString &name, CameraFileInfo *info)
    {
        return gp_camera_file_get_info(m_camera, folder.toUtf8().constData(), name.toUtf8().constData(), info,
                                       m_context);
    }

    // Forgets what libgphoto2 cached of the device's folders, so that the next
    // listing asks the device.
    void forgetListings() { gp_filesystem_reset(m_camera->fs); }

    int remove(const QString &folder, const QString &name)
    {
        return gp_camera_file_delete(m_camera, folder.toUtf8().constData(), name.toUtf8().constData(), m_context);
    }

    // Reads libgphoto2's events until one of the wanted type (whose text has
    // "needle", if given) comes, for at most ten seconds.
    std::optional<GpEvent> waitForEvent(CameraEventType wanted, const QString &needle = {})
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            CameraEventType type = GP_EVENT_UNKNOWN;
            void *data = nullptr;
            if (gp_camera_wait_for_event(m_camera, 200, &type, &data, m_context) < GP_OK)
                return std::nullopt;
            GpEvent event;
            event.type = type;
            if (data && (type == GP_EVENT_FILE_ADDED || type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED)) {
                const auto *path = static_cast<CameraFilePath *>(data);
                event.folder = QString::fromUtf8(path->folder);
                event.name = QString::fromUtf8(path->name);
            } else if (data && type == GP_EVENT_UNKNOWN) {
                event.text = QString::fromUtf8(static_cast<char *>(data));
            }
            std::free(data);
            if (type == wanted && event.text.contains(needle))
                return event;
        }
        return std::nullopt;
    }

private:
    using Lister = int (*)(Camera *, const char *, CameraList *, GPContext *);
    QStringList names(const QString &folder, int *result, Lister lister)
    {
        CameraList *list = nullptr;
        gp_list_new(&list);
        const int r = lister(m_camera, folder.toUtf8().constData(), list, m_context);
        if (result)
            *result = r;
        QStringList out;
        for (int i = 0; r >= GP_OK && i < gp_list_count(list); ++i) {
            const char *name = nullptr;
            gp_list_get_name(list, i, &name);
            out << QString::fromUtf8(name);
        }
        gp_list_free(list);
        out.sort();
        return out;
    }

    Camera *m_camera = nullptr;
    GPContext *m_context = nullptr;
};

} // namespace

class TestPtpIpPeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void listsFoldersAndFilesAcrossFolders();
    void servesAFolderFromDisk();
    void downloads_data();
    void downloads();
    void throttledPeerKeepsItsPace();
    void downloadFailures_data();
    void downloadFailures();
    void deleteRefusedKeepsTheFile_data();
    void deleteRefusedKeepsTheFile();
    void deleteAcceptedRemovesOnlyThatFile();
    void lockedPhoneUnlocks_data();
    void lockedPhoneUnlocks();
    void announcesAddedAndRemovedFiles();
    void servesOneClientAfterAnother();
    void stopEndsTheClientsSession();

private:
    std::unique_ptr<GpCamera> openCamera(const PtpIpPeer &peer)
    {
        auto camera = std::make_unique<GpCamera>(m_abilities, m_ports, peer.portPath());
        const int r = camera->init();
        if (r < GP_OK)
            qWarning("gp_camera_init: %s", gp_result_as_string(r));
        return r < GP_OK ? nullptr : std::move(camera);
    }

    QTemporaryDir m_home;
    CameraAbilitiesList *m_abilities = nullptr;
    GPPortInfoList *m_ports = nullptr;
};

void TestPtpIpPeer::initTestCase()
{
    // libgphoto2 keeps settings under HOME; it must not touch the real one.
    QVERIFY(m_home.isValid());
    qputenv("HOME", m_home.path().toUtf8());
    // libgphoto2 writes to its sockets without MSG_NOSIGNAL: a peer that is
    // gone must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsSet("ZELK_GPHOTO_LOG")) {
        gp_log_add_func(
            GP_LOG_DEBUG,
            [](GPLogLevel, const char *domain, const char *text, void *) { std::fprintf(stderr, "%s: %s\n", domain, text); },
            nullptr);
    }

    QCOMPARE(gp_abilities_list_new(&m_abilities), GP_OK);
    QCOMPARE(gp_abilities_list_load(m_abilities, nullptr), GP_OK);
    QVERIFY(gp_abilities_list_lookup_model(m_abilities, "PTP/IP Camera") >= 0);
    QCOMPARE(gp_port_info_list_new(&m_ports), GP_OK);
    QVERIFY(gp_port_info_list_load(m_ports) >= GP_OK);
}

void TestPtpIpPeer::cleanupTestCase()
{
    if (m_abilities)
        gp_abilities_list_free(m_abilities);
    if (m_ports)
        gp_port_info_list_free(m_ports);
}

void TestPtpIpPeer::listsFoldersAndFilesAcrossFolders()
{
    PtpIpPeer peer;
    PtpIpPeer::File photo = makeFile("IMG_0001.JPG", 3000, 1);
    photo.captureDate = "20240501T101500";
    peer.addFile("DCIM/100APPLE", photo);
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0002.HEIC", 4000, 2));
    peer.addFile("DCIM/101APPLE", makeFile("IMG_0100.MOV", 5000, 3));
    peer.addFile("DCIM/101APPLE", makeFile("Ünïcödé 写真.JPG", 10, 4));
    PtpIpPeer::File huge = makeFile("IMG_0101.MOV", 6000, 5);
    huge.reportedSize = 0xFFFFFFFF; // as a device tells a file of 4 GB or more
    peer.addFile("DCIM/101APPLE", huge);
    peer.addFolder("DCIM/102APPLE");
    QVERIFY2(peer.start(), peer.errorString().c_str());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));

    QCOMPARE(camera->folders("/"), QStringList{"store_00010001"});
    QCOMPARE(camera->folders(Store), QStringList{"DCIM"});
    QCOMPARE(camera->folders(Store + "/DCIM"), (QStringList{"100APPLE", "101APPLE", "102APPLE"}));
    QCOMPARE(camera->files(Store + "/DCIM/100APPLE"), (QStringList{"IMG_0001.JPG", "IMG_0002.HEIC"}));
    QCOMPARE(camera->files(Store + "/DCIM/101APPLE"), (QStringList{"IMG_0100.MOV", "IMG_0101.MOV", "Ünïcödé 写真.JPG"}));
    QCOMPARE(camera->files(Store + "/DCIM/102APPLE"), QStringList{});
    QCOMPARE(camera->files(Store + "/DCIM"), QStringList{});

    CameraFileInfo info;
    QCOMPARE(camera->info(Store + "/DCIM/100APPLE", "IMG_0001.JPG", &info), GP_OK);
    QCOMPARE(info.file.size, uint64_t(3000));
    QCOMPARE(QString::fromUtf8(info.file.type), QStringLiteral("image/jpeg"));
    const QDateTime taken(QDate(2024, 5, 1), QTime(10, 15), Qt::LocalTime);
    QCOMPARE(qint64(info.file.mtime), taken.toSecsSinceEpoch());
    QCOMPARE(camera->info(Store + "/DCIM/101APPLE", "IMG_0100.MOV", &info), GP_OK);
    QCOMPARE(QString::fromUtf8(info.file.type), QStringLiteral("video/quicktime"));
    QCOMPARE(info.file.size, uint64_t(5000));
    QCOMPARE(camera->info(Store + "/DCIM/101APPLE", "IMG_0101.MOV", &info), GP_OK);
    QCOMPARE(info.file.size, uint64_t(0xFFFFFFFF));
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/101APPLE", "IMG_0101.MOV", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(6000, 5)));
}

void TestPtpIpPeer::servesAFolderFromDisk()
{
    QTemporaryDir fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(QDir(fixture.path()).mkpath("DCIM/100APPLE"));
    QVERIFY(QDir(fixture.path()).mkpath("DCIM/101APPLE"));
    const QByteArray jpeg = toBytes(PtpIpPeer::patternBytes(70000, 11));
    const QByteArray mov = toBytes(PtpIpPeer::patternBytes(120000, 12));
    for (const auto &[path, data] : {std::pair{QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"), jpeg},
                                     std::pair{QStringLiteral("DCIM/101APPLE/IMG_0002.MOV"), mov}}) {
        QFile f(fixture.filePath(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(data), data.size());
    }

    PtpIpPeer peer;
    peer.addFromDisk(fixture.path().toStdString());
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);

    QCOMPARE(camera->folders(Store + "/DCIM"), (QStringList{"100APPLE", "101APPLE"}));
    QCOMPARE(camera->files(Store + "/DCIM/101APPLE"), QStringList{"IMG_0002.MOV"});
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, jpeg);
    CameraFileInfo info;
    QCOMPARE(camera->info(Store + "/DCIM/101APPLE", "IMG_0002.MOV", &info), GP_OK);
    QCOMPARE(QString::fromUtf8(info.file.type), QStringLiteral("video/quicktime"));
    const QDateTime modified = QFileInfo(fixture.filePath("DCIM/101APPLE/IMG_0002.MOV")).lastModified();
    QCOMPARE(qint64(info.file.mtime), modified.toSecsSinceEpoch());
}

void TestPtpIpPeer::downloads_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("thumbnail");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray photo = toBytes(PtpIpPeer::patternBytes(3000, 21));
    // Several data packets, the last one short.
    const QByteArray video = toBytes(PtpIpPeer::patternBytes((6 << 20) + 321, 22));
    const QByteArray thumb = toBytes(PtpIpPeer::patternBytes(5000, 23));
    QTest::newRow("photo") << photo << thumb << int(GP_FILE_TYPE_NORMAL) << true << photo;
    QTest::newRow("several MB") << video << QByteArray() << int(GP_FILE_TYPE_NORMAL) << true << video;
    QTest::newRow("thumbnail") << photo << thumb << int(GP_FILE_TYPE_PREVIEW) << true << thumb;
    QTest::newRow("no thumbnail") << photo << QByteArray() << int(GP_FILE_TYPE_PREVIEW) << false << QByteArray();
}

void TestPtpIpPeer::downloads()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, thumbnail);
    QFETCH(int, type);
    QFETCH(bool, succeeds);
    QFETCH(QByteArray, expected);

    PtpIpPeer peer;
    PtpIpPeer::File file;
    file.name = "IMG_0001.JPG";
    file.data = fromBytes(data);
    file.thumbnail = fromBytes(thumbnail);
    peer.addFile("DCIM/100APPLE", file);
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0002.JPG", 100, 99));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);

    QByteArray got;
    const int r = camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", CameraFileType(type), &got);
    if (!succeeds) {
        QVERIFY2(r < GP_OK, gp_result_as_string(r));
        return;
    }
    QCOMPARE(r, GP_OK);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    // The session is still usable afterwards.
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(100, 99)));
}

// Benchmarks run the peer at a phone's rate; the bytes must be the same and
// the time at least what that rate allows.
void TestPtpIpPeer::throttledPeerKeepsItsPace()
{
    PtpIpPeer peer;
    const QByteArray video = toBytes(PtpIpPeer::patternBytes((4 << 20) + 77, 31));
    PtpIpPeer::File file;
    file.name = "IMG_0001.MOV";
    file.data = fromBytes(video);
    peer.addFile("DCIM/100APPLE", file);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);

    peer.setThrottle(20e6, std::chrono::milliseconds(40));
    QElapsedTimer timer;
    timer.start();
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.MOV", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    const qint64 paced = timer.elapsed();
    QVERIFY(got == video);
    // 4 MiB at 20 MB/s is 210 ms, and the download takes at least one operation.
    QVERIFY2(paced >= 250, qPrintable(QString::number(paced)));

    QVERIFY2(peer.busyTime() < std::chrono::milliseconds(200), "the pace is not the peer's own work");
}

void TestPtpIpPeer::downloadFailures_data()
{
    QTest::addColumn<int>("response");     // 0: the connection ends instead
    QTest::addColumn<bool>("sessionLasts");
    QTest::newRow("refused") << int(PtpIpPeer::ResponseAccessDenied) << true;
    QTest::newRow("connection lost") << 0 << false;
}

void TestPtpIpPeer::downloadFailures()
{
    QFETCH(int, response);
    QFETCH(bool, sessionLasts);

    PtpIpPeer peer;
    const uint32_t failing = peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.MOV", 3 << 20, 1));
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0002.JPG", 1000, 2));
    if (response)
        peer.setDownloadResponse(failing, uint16_t(response));
    else
        peer.dropConnectionDuringDownload(failing, 1 << 20);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), (QStringList{"IMG_0001.MOV", "IMG_0002.JPG"}));

    QByteArray got;
    QVERIFY(camera->get(folder, "IMG_0001.MOV", GP_FILE_TYPE_NORMAL, &got) < GP_OK);
    QVERIFY(peer.hasObject(failing));
    if (sessionLasts) {
        QCOMPARE(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
        QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(1000, 2)));
    } else {
        QTRY_VERIFY(!peer.sessionOpen());
        QVERIFY(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got) < GP_OK);
    }
}

void TestPtpIpPeer::deleteRefusedKeepsTheFile_data()
{
    QTest::addColumn<bool>("everyObject");
    QTest::addColumn<int>("response");
    QTest::newRow("access denied") << false << int(PtpIpPeer::ResponseAccessDenied);
    QTest::newRow("write protected") << false << int(PtpIpPeer::ResponseObjectWriteProtected);
    QTest::newRow("every object refused") << true << int(PtpIpPeer::ResponseDeviceBusy);
}

void TestPtpIpPeer::deleteRefusedKeepsTheFile()
{
    QFETCH(bool, everyObject);
    QFETCH(int, response);

    PtpIpPeer peer;
    const uint32_t handle = peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.JPG", 1000, 1));
    peer.setDeleteResponse(everyObject ? 0xFFFFFFFF : handle, uint16_t(response));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    // libgphoto2 2.5.30 only logs the device's refusal: it returns GP_OK and
    // drops the file from its cache. A client learns that the file stays by
    // listing the folder again, which this checks the peer supports.
    camera->remove(folder, "IMG_0001.JPG");
    QCOMPARE(peer.operationCount(PtpIpPeer::OpDeleteObject), 1); // the device was asked
    QVERIFY(peer.hasObject(handle));
    camera->forgetListings();
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});
    CameraFileInfo info;
    QCOMPARE(camera->info(folder, "IMG_0001.JPG", &info), GP_OK);

    // A new session sees the file too.
    camera.reset();
    camera = openCamera(peer);
    QVERIFY(camera);
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});
}

void TestPtpIpPeer::deleteAcceptedRemovesOnlyThatFile()
{
    PtpIpPeer peer;
    const uint32_t kept = peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.JPG", 1000, 1));
    const uint32_t deleted = peer.addFile("DCIM/100APPLE", makeFile("IMG_0002.JPG", 1000, 2));
    peer.setDeleteResponse(kept, PtpIpPeer::ResponseAccessDenied);
    peer.setDeleteResponse(deleted, PtpIpPeer::ResponseOk);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";

    QCOMPARE(camera->remove(folder, "IMG_0002.JPG"), GP_OK);
    QVERIFY(!peer.hasObject(deleted));
    QVERIFY(peer.hasObject(kept));
    camera->forgetListings();
    CameraFileInfo info;
    QCOMPARE(camera->info(folder, "IMG_0002.JPG", &info), GP_ERROR_FILE_NOT_FOUND);
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    camera->remove(folder, "IMG_0001.JPG");
    QVERIFY(peer.hasObject(kept));
    camera->forgetListings();
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});
    QCOMPARE(peer.operationCount(PtpIpPeer::OpDeleteObject), 2);
}

void TestPtpIpPeer::lockedPhoneUnlocks_data()
{
    QTest::addColumn<bool>("placeholder");
    QTest::newRow("placeholder storage") << true;
    QTest::newRow("no storage") << false;
}

void TestPtpIpPeer::lockedPhoneUnlocks()
{
    QFETCH(bool, placeholder);

    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.JPG", 1000, 1));
    peer.setLocked(true, placeholder);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));

    int result = GP_OK;
    if (placeholder) {
        QCOMPARE(camera->folders("/"), QStringList{"store_feedface"});
        QCOMPARE(camera->folders("/store_feedface", &result), QStringList{});
        QCOMPARE(result, GP_OK);
        QCOMPARE(camera->files("/store_feedface", &result), QStringList{});
        QCOMPARE(result, GP_OK);
    } else {
        // With no storage at all libgphoto2 shows a default one, whose listing
        // the device refuses.
        QCOMPARE(camera->folders("/"), QStringList{"store_00010001"});
        camera->folders(Store, &result);
        QVERIFY(result < GP_OK);
    }

    peer.unlock();
    // libgphoto2 takes StoreAdded in, reloading its storages, and hands it on.
    QVERIFY(camera->waitForEvent(GP_EVENT_UNKNOWN, "StoreAdded"));
    QCOMPARE(camera->folders("/"), QStringList{"store_00010001"});
    QCOMPARE(camera->files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(1000, 1)));
}

void TestPtpIpPeer::announcesAddedAndRemovedFiles()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    const uint32_t added = peer.addFile("DCIM/100APPLE", makeFile("IMG_0002.JPG", 2000, 2));
    const auto event = camera->waitForEvent(GP_EVENT_FILE_ADDED);
    QVERIFY(event);
    QCOMPARE(event->folder, folder);
    QCOMPARE(event->name, QStringLiteral("IMG_0002.JPG"));
    QCOMPARE(camera->files(folder), (QStringList{"IMG_0001.JPG", "IMG_0002.JPG"}));
    QByteArray got;
    QCOMPARE(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(2000, 2)));

    QVERIFY(peer.removeObject(added));
    const QString handle = QString::asprintf("%08x", added);
    const auto removed = camera->waitForEvent(GP_EVENT_UNKNOWN, "ObjectRemoved");
    QVERIFY(removed);
    QVERIFY2(removed->text.contains(handle), qPrintable(removed->text));
    QVERIFY(!peer.hasObject(added));
}

void TestPtpIpPeer::servesOneClientAfterAnother()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    for (int i = 0; i < 3; ++i) {
        auto camera = openCamera(peer);
        QVERIFY(camera);
        QCOMPARE(camera->files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});
    }
    QCOMPARE(peer.sessionsOpened(), 3);
}

void TestPtpIpPeer::stopEndsTheClientsSession()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", makeFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));

    peer.stop();
    QVERIFY(!peer.sessionOpen());
    QByteArray got;
    QVERIFY(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got) < GP_OK);
}

QTEST_GUILESS_MAIN(TestPtpIpPeer)
#include "tst_ptpippeer.moc"
