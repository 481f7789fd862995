// Two devices at once, each with its own session on its own worker: one
// saves and deletes its files while the other saves its own and listens for
// events. Each file is saved whole and only the saved objects leave each
// device. libgphoto2's process-wide state (its log, which a delete listens
// to) is shared by both; run under a race detector that sees into the
// library (scripts/helgrind.sh), this is the case that would show a race on it.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QFile>
#include <QTest>

#include <atomic>
#include <thread>

using namespace gphototest;
using ic::gphoto::GPhotoCamera;

namespace {

constexpr int Timeout = 60000;

QByteArray bytesOf(const std::vector<uint8_t> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), static_cast<qsizetype>(data.size()));
}

struct Device {
    PtpIpPeer peer;
    std::shared_ptr<GPhotoCamera> camera;
    std::shared_ptr<CameraRecorder> recorder;
    std::vector<uint32_t> handles;

    bool connect(const QString &id)
    {
        if (!peer.start())
            return false;
        const RecordedCamera opened = openRecorded(peer, id);
        camera = opened.camera;
        recorder = opened.recorder;
        return true;
    }
};

struct Answer {
    std::mutex mutex;
    std::optional<std::pair<ic::DownloadResult, std::optional<ic::Error>>> downloaded;
    std::optional<bool> deleted;
};

} // namespace

class TestGPhotoTwoCameras : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void oneDeletesWhileTheOtherReads()
    {
        constexpr int Files = 12;
        Device deleting;
        Device reading;
        for (int i = 0; i < Files; ++i) {
            const std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
            PtpIpPeer::File a;
            a.name = name;
            a.data = PtpIpPeer::patternBytes(30000 + 1000 * size_t(i), uint32_t(i));
            deleting.handles.push_back(deleting.peer.addFile("DCIM/100APPLE", a));
            PtpIpPeer::File b;
            b.name = name;
            // Large enough to be read in parts while the other camera deletes.
            b.data = PtpIpPeer::patternBytes(1200000 + size_t(i), uint32_t(100 + i));
            reading.handles.push_back(reading.peer.addFile("DCIM/100APPLE", b));
        }
        QVERIFY(deleting.connect(QStringLiteral("deleting")));
        QVERIFY(reading.connect(QStringLiteral("reading")));
        QTRY_COMPARE_WITH_TIMEOUT(deleting.recorder->completes(), 1, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(reading.recorder->completes(), 1, Timeout);

        QTemporaryDir savedA;
        QTemporaryDir savedB;
        std::vector<std::shared_ptr<Answer>> deletes;
        std::vector<std::shared_ptr<Answer>> reads;
        for (int i = 0; i < Files; ++i) {
            const QString name = QStringLiteral("IMG_%1.JPG").arg(1000 + i);
            // Each camera's requests run one after the other on its worker;
            // the two workers run at once.
            auto a = std::make_shared<Answer>();
            auto fileA = deleting.recorder->file(name);
            QVERIFY(fileA);
            auto camera = deleting.camera;
            fileA->requestDownload({savedA.path(), name, true, true},
                                   [a, fileA, camera](const ic::DownloadResult &r, std::optional<ic::Error> e) {
                                       {
                                           std::lock_guard lock(a->mutex);
                                           a->downloaded.emplace(r, e);
                                       }
                                       if (e)
                                           return;
                                       camera->requestDeleteFiles(
                                           {fileA}, {}, [a, fileA](const ic::DeleteResult &result, std::optional<ic::Error>) {
                                               std::lock_guard lock(a->mutex);
                                               a->deleted = std::find(result.successful.begin(), result.successful.end(),
                                                                      fileA) != result.successful.end();
                                           });
                                   });
            deletes.push_back(a);
            auto b = std::make_shared<Answer>();
            auto fileB = reading.recorder->file(name);
            QVERIFY(fileB);
            fileB->requestDownload({savedB.path(), name, true, false},
                                   [b](const ic::DownloadResult &r, std::optional<ic::Error> e) {
                                       std::lock_guard lock(b->mutex);
                                       b->downloaded.emplace(r, e);
                                   });
            reads.push_back(b);
        }
        // Files arrive on the reading device meanwhile, heard through its events.
        PtpIpPeer::File late;
        late.name = "IMG_2000.JPG";
        late.data = PtpIpPeer::patternBytes(5000, 2000);
        reading.peer.addFile("DCIM/100APPLE", late);

        for (int i = 0; i < Files; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(deletes[size_t(i)]->mutex); return deletes[size_t(i)]->deleted.has_value(); }(),
                                     Timeout);
            QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(reads[size_t(i)]->mutex); return reads[size_t(i)]->downloaded.has_value(); }(),
                                     Timeout);
            QCOMPARE(deletes[size_t(i)]->deleted, std::optional<bool>(true));
            QVERIFY(!deletes[size_t(i)]->downloaded->second);
            QVERIFY(!reads[size_t(i)]->downloaded->second);
            QFile a(savedA.filePath(deletes[size_t(i)]->downloaded->first.savedFilename));
            QVERIFY(a.open(QIODevice::ReadOnly));
            QVERIFY(a.readAll() == bytesOf(PtpIpPeer::patternBytes(30000 + 1000 * size_t(i), uint32_t(i))));
            QFile b(savedB.filePath(reads[size_t(i)]->downloaded->first.savedFilename));
            QVERIFY(b.open(QIODevice::ReadOnly));
            QVERIFY(b.readAll() == bytesOf(PtpIpPeer::patternBytes(1200000 + size_t(i), uint32_t(100 + i))));
        }
        QTRY_VERIFY_WITH_TIMEOUT(reading.recorder->file(QStringLiteral("IMG_2000.JPG")) != nullptr, Timeout);
        // Only what was saved left the deleting device, and nothing the other.
        std::vector<uint32_t> asked = deleting.peer.deleteRequests();
        std::sort(asked.begin(), asked.end());
        QCOMPARE(asked, deleting.handles);
        QVERIFY(reading.peer.deleteRequests().empty());
        QCOMPARE(reading.peer.objectCount(), size_t(Files + 1 + 2));
        deleting.camera.reset();
        reading.camera.reset();
        PtpIpPeer::guardStandardInput();
    }
};

QTEST_GUILESS_MAIN(TestGPhotoTwoCameras)
#include "tst_gphoto_twocameras.moc"
