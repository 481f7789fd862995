// The object that was saved is the object deleted, and no other: against a
// device that does what the PTP standard allows between a file's download and
// its delete (storage that goes and comes back, handles renumbered, objects
// renamed, grown or changed, data phases that disagree with the listing, two
// objects behind one name), through libgphoto2's PTP driver. Whatever the
// device does, no DeleteObject goes out for any object but the one whose
// bytes were read, and a file is deleted only when the device shows it as
// it was saved.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QFile>
#include <QTest>

#include <functional>

using namespace gphototest;
using ic::gphoto::GPhotoCamera;

namespace {

constexpr int Timeout = 30000;
constexpr size_t Small = 50000;                  // read with one GetObject
constexpr size_t Large = 3 * 1024 * 1024 + 4321; // read in 1 MiB parts

QByteArray bytesOf(const std::vector<uint8_t> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), static_cast<qsizetype>(data.size()));
}

// What a case does to the device between the download and the delete, or
// before the download; given the peer and the handle of the saved object.
using Action = std::function<void(PtpIpPeer &, uint32_t)>;

} // namespace

Q_DECLARE_METATYPE(Action)

class TestGPhotoIdentity : public QObject {
    Q_OBJECT

    struct Done {
        std::optional<bool> deleted;
        QStringList reasons;
    };

    using Saved = std::pair<ic::DownloadResult, std::optional<ic::Error>>;

    // A camera on the peer, its catalogue read.
    static std::shared_ptr<GPhotoCamera> connect(const PtpIpPeer &peer, std::shared_ptr<CameraRecorder> &recorder)
    {
        const RecordedCamera opened = openRecorded(peer);
        const auto &camera = opened.camera;
        recorder = opened.recorder;
        // Waited for here; the caller checks that the catalogue came.
        static_cast<void>(QTest::qWaitFor([&] { return recorder->completes() == 1; }, Timeout));
        return camera;
    }

    // Saves a file as a run that deletes does; its one answer, if it came.
    static std::optional<Saved> save(const std::shared_ptr<ic::CameraFile> &file, const QString &folder,
                                     const QString &name)
    {
        auto answer = std::make_shared<std::pair<std::mutex, std::optional<Saved>>>();
        file->requestDownload({folder, name, true, true}, [answer](const ic::DownloadResult &r, std::optional<ic::Error> e) {
            std::lock_guard lock(answer->first);
            answer->second.emplace(r, e);
        });
        if (!QTest::qWaitFor([&] { std::lock_guard lock(answer->first); return answer->second.has_value(); }, Timeout))
            return std::nullopt;
        std::lock_guard lock(answer->first);
        return answer->second;
    }

    static Done deleteFile(GPhotoCamera &camera, const std::shared_ptr<ic::CameraFile> &file)
    {
        auto state = std::make_shared<std::pair<std::mutex, Done>>();
        const bool accepted = camera.requestDeleteFiles(
            {file},
            [state](const ic::DeleteFailures &failures) {
                std::lock_guard lock(state->first);
                for (const auto &failure : failures)
                    state->second.reasons.append(failure.first);
            },
            [state, file](const ic::DeleteResult &r, std::optional<ic::Error>) {
                std::lock_guard lock(state->first);
                state->second.deleted = std::find(r.successful.begin(), r.successful.end(), file) != r.successful.end();
            });
        if (!accepted)
            return {false, {QStringLiteral("refused")}};
        if (!QTest::qWaitFor([&] { std::lock_guard lock(state->first); return state->second.deleted.has_value(); },
                             Timeout))
            return {};
        std::lock_guard lock(state->first);
        return state->second;
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }
    void cleanup() { PtpIpPeer::guardStandardInput(); }

    void onlyTheSavedObjectIsDeleted_data()
    {
        QTest::addColumn<size_t>("size");
        QTest::addColumn<Action>("before");  // before the download, after the catalogue
        QTest::addColumn<Action>("between"); // between the download and the delete
        QTest::addColumn<int>("deleted");    // 1 deleted, 0 kept, -1 either, as long as no other object goes
        QTest::addColumn<QString>("reason"); // empty: any text
        const Action nothing = [](PtpIpPeer &, uint32_t) {};
        const QString changed =
            QStringLiteral("The file on the device is no longer the one that was saved, so it was kept on the device.");

        QTest::newRow("plain") << Small << nothing << nothing << 1 << QString();
        QTest::newRow("plain, read in parts") << Large << nothing << nothing << 1 << QString();
        QTest::newRow("storage away and back")
            << Small << nothing
            << Action([](PtpIpPeer &peer, uint32_t) {
                   peer.removeStorage();
                   peer.restoreStorage();
               })
            << 1 << QString();
        // The old path names nothing now: the library's delete would look it
        // up and send "every object". The object is not where it was saved.
        QTest::newRow("storage back under another ID")
            << Small << nothing
            << Action([](PtpIpPeer &peer, uint32_t) {
                   peer.removeStorage();
                   peer.restoreStorage(0x00020001);
               })
            << 0 << QString();
        QTest::newRow("storage back, handles renumbered")
            << Small << nothing
            << Action([](PtpIpPeer &peer, uint32_t) {
                   peer.removeStorage();
                   peer.restoreStorage(std::nullopt, true);
               })
            << 0 << QString();
        QTest::newRow("renamed while away")
            << Small << nothing
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.removeStorage();
                   peer.renameObject(handle, "IMG_9999.JPG");
                   peer.restoreStorage();
               })
            << 0 << QString();
        QTest::newRow("renamed quietly")
            << Small << nothing << Action([](PtpIpPeer &peer, uint32_t handle) { peer.renameObject(handle, "IMG_9999.JPG"); })
            << 0 << changed;
        QTest::newRow("removed on the device")
            << Small << nothing << Action([](PtpIpPeer &peer, uint32_t handle) { peer.removeObject(handle); })
            << 0 << QString();
        QTest::newRow("edited after the download, same size")
            << Small << nothing
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.changeObject(handle, PtpIpPeer::patternBytes(Small, 77), "20240601T120000");
               })
            << 0 << changed;
        QTest::newRow("edited after the download, info kept")
            << Large << nothing
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.changeObject(handle, PtpIpPeer::patternBytes(Large, 78), std::nullopt, true);
               })
            << 0 << changed;
        QTest::newRow("larger than listed, read in parts")
            << Large
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.changeObject(handle, PtpIpPeer::patternBytes(Large + 5000, 1), std::nullopt, true);
               })
            << nothing << 0
            << QStringLiteral("The file on the device is longer than the saved copy, so it was kept on the device.");
        QTest::newRow("grown before the download")
            << Large
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.changeObject(handle, PtpIpPeer::patternBytes(Large + 5000, 1), "20240601T120000");
               })
            << nothing << 0 << QString();
        QTest::newRow("changed during the download")
            << Large
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.changeDuringDownload(handle, 1024 * 1024 + 10, PtpIpPeer::patternBytes(Large, 79),
                                             "20240601T120000");
               })
            << nothing << 0 << QString();
        QTest::newRow("grown during the download")
            << Large
            << Action([](PtpIpPeer &peer, uint32_t handle) {
                   peer.changeDuringDownload(handle, 2 * 1024 * 1024 + 10, PtpIpPeer::patternBytes(Large + 300000, 1),
                                             "20240501T101500");
               })
            << nothing << 0 << QString();
        QTest::newRow("data phase shorter than listed")
            << Small << Action([](PtpIpPeer &peer, uint32_t handle) { peer.setDataPhase(handle, Small / 2, Small / 2); })
            << nothing << 0 << QString();
        QTest::newRow("data phase longer than listed")
            << Small
            << Action([](PtpIpPeer &peer, uint32_t handle) { peer.setDataPhase(handle, Small + 700, Small + 700); })
            << nothing << 0 << QString();
    }

    void onlyTheSavedObjectIsDeleted()
    {
        QFETCH(size_t, size);
        QFETCH(Action, before);
        QFETCH(Action, between);
        QFETCH(int, deleted);
        QFETCH(QString, reason);

        PtpIpPeer peer;
        peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", size, 1));
        peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", size, 2));
        peer.addFile("DCIM/101APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", size, 3));
        QVERIFY(peer.start());
        const uint32_t handle = peer.handleOf("DCIM/100APPLE/IMG_0001.JPG");
        const size_t objects = peer.objectCount();

        std::shared_ptr<CameraRecorder> recorder;
        auto camera = connect(peer, recorder);
        QCOMPARE(recorder->completes(), 1);
        const auto file = std::dynamic_pointer_cast<ic::gphoto::GPhotoFile>(recorder->file(QStringLiteral("IMG_0001.JPG")));
        QVERIFY(file);
        QCOMPARE(file->facts().folderPath, QStringLiteral("/store_00010001/DCIM/100APPLE"));

        before(peer, handle);
        QTemporaryDir target;
        const std::optional<Saved> downloaded = save(file, target.path(), QStringLiteral("IMG_0001.JPG"));
        QVERIFY(downloaded.has_value());
        between(peer, handle);

        const Done done = deleteFile(*camera, file);
        QVERIFY(done.deleted.has_value());
        const auto requests = peer.deleteRequests();
        for (const uint32_t asked : requests)
            QCOMPARE(asked, handle);
        if (done.deleted == true) {
            QVERIFY(!downloaded->second);
            QCOMPARE(requests.size(), size_t(1));
            QCOMPARE(peer.objectCount(), objects - 1);
            QFile saved(target.filePath(downloaded->first.savedFilename));
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QVERIFY(saved.readAll() == bytesOf(PtpIpPeer::patternBytes(size, 1)));
        } else {
            QCOMPARE(done.reasons.size(), 1);
            if (!reason.isEmpty())
                QCOMPARE(done.reasons.front(), reason);
            // Nothing left the device but what the case itself took away.
            QVERIFY(peer.objectCount() >= objects - 1);
            QVERIFY(peer.hasObject(peer.handleOf("DCIM/100APPLE/IMG_0002.JPG")));
            QVERIFY(peer.hasObject(peer.handleOf("DCIM/101APPLE/IMG_0001.JPG")));
        }
        if (deleted >= 0)
            QCOMPARE(done.deleted, std::optional<bool>(deleted == 1));
        camera.reset();
    }

    // Two objects behind one name in a folder: the one that was read is the
    // one that goes, also after the handles were renumbered, and the other
    // one stays.
    void twoObjectsBehindOneName_data()
    {
        QTest::addColumn<std::string>("first");
        QTest::addColumn<std::string>("second");
        QTest::addColumn<bool>("renumber");
        QTest::newRow("same name") << std::string("IMG_0001.JPG") << std::string("IMG_0001.JPG") << false;
        QTest::newRow("same name, renumbered") << std::string("IMG_0001.JPG") << std::string("IMG_0001.JPG") << true;
        QTest::newRow("emoji shown alike") << std::string("\xF0\x9F\x98\x80.JPG") << std::string("\xF0\x9F\x98\x81.JPG")
                                           << false;
        QTest::newRow("emoji shown alike, renumbered")
            << std::string("\xF0\x9F\x98\x80.JPG") << std::string("\xF0\x9F\x98\x81.JPG") << true;
    }

    void twoObjectsBehindOneName()
    {
        QFETCH(std::string, first);
        QFETCH(std::string, second);
        QFETCH(bool, renumber);
        PtpIpPeer peer;
        const uint32_t one = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile(first, Small, 1));
        const uint32_t other = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile(second, Small + 10, 2));
        QVERIFY(peer.start());

        std::shared_ptr<CameraRecorder> recorder;
        auto camera = connect(peer, recorder);
        QCOMPARE(recorder->completes(), 1);
        // The library shows one of the two: the other is told, not hidden.
        QTRY_COMPARE_WITH_TIMEOUT(recorder->errors(), 1, Timeout);
        const auto files = recorder->allAdded();
        std::shared_ptr<ic::CameraFile> file;
        for (const auto &item : files)
            if ((file = std::dynamic_pointer_cast<ic::CameraFile>(item)))
                break;
        QVERIFY(file);

        QTemporaryDir target;
        const std::optional<Saved> downloaded = save(file, target.path(), QStringLiteral("saved.JPG"));
        QVERIFY(downloaded.has_value());
        QVERIFY(!downloaded->second);
        QFile saved(target.filePath(downloaded->first.savedFilename));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        const bool readFirst = bytes == bytesOf(PtpIpPeer::patternBytes(Small, 1));
        QVERIFY(readFirst || bytes == bytesOf(PtpIpPeer::patternBytes(Small + 10, 2)));
        uint32_t readHandle = readFirst ? one : other;
        const uint32_t keptHandle = readFirst ? other : one;
        std::map<uint32_t, uint32_t> renumbered;
        if (renumber) {
            peer.removeStorage();
            renumbered = peer.restoreStorage(std::nullopt, true);
        }

        const Done done = deleteFile(*camera, file);
        QVERIFY(done.deleted.has_value());
        for (const uint32_t asked : peer.deleteRequests())
            QCOMPARE(asked, readHandle);
        const uint32_t keptNow = renumber ? renumbered.at(keptHandle) : keptHandle;
        QVERIFY2(peer.hasObject(keptNow), "the object that was not saved left the device");
        if (!renumber) {
            QCOMPARE(done.deleted, std::optional<bool>(true));
            QVERIFY(!peer.hasObject(readHandle));
        } else {
            // The handle that was read names nothing now: kept.
            QCOMPARE(done.deleted, std::optional<bool>(false));
            QVERIFY(peer.hasObject(renumbered.at(readHandle)));
        }
        camera.reset();
    }
};

QTEST_GUILESS_MAIN(TestGPhotoIdentity)
#include "tst_gphoto_identity.moc"
