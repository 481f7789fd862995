// Sessions that end and renew: a libgphoto2 camera over PTP/IP against the
// test peer, after a request that failed, or that was left to itself past its
// time limit while the device still held on to it.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace gphototest;
using namespace std::chrono_literals;
using ic::gphoto::GPhotoCamera;

namespace {

constexpr int Timeout = 30000;

using Outcome = std::pair<ic::DownloadResult, std::optional<ic::Error>>;

} // namespace

class TestGPhotoSessions : public QObject {
    Q_OBJECT

    std::unique_ptr<PtpIpPeer> m_peer;
    std::shared_ptr<GPhotoCamera> m_camera;
    std::shared_ptr<CameraRecorder> m_recorder;

    void connectCamera()
    {
        QVERIFY2(m_peer->start(), m_peer->errorString().c_str());
        const RecordedCamera opened = openRecorded(*m_peer);
        m_camera = opened.camera;
        m_recorder = opened.recorder;
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QCOMPARE(m_peer->sessionsOpened(), 1);
    }

    // Asks for a download and waits for its one answer.
    Outcome download(const QString &name, const QString &folder, bool deleteAfterwards = false)
    {
        auto answer = std::make_shared<std::pair<std::mutex, std::optional<Outcome>>>();
        auto target = m_recorder->file(name);
        if (!target)
            return {{}, ic::Error{-1, QStringLiteral("not in the catalogue")}};
        target->requestDownload({folder, name, true, deleteAfterwards},
                                [answer](const ic::DownloadResult &r, std::optional<ic::Error> e) {
            std::lock_guard lock(answer->first);
            answer->second.emplace(r, e);
        });
        auto answered = [&] {
            std::lock_guard lock(answer->first);
            return answer->second.has_value();
        };
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered(), Timeout); }();
        std::lock_guard lock(answer->first);
        return answer->second.value_or(Outcome{{}, ic::Error{-1, QStringLiteral("no answer")}});
    }

    // Saves a file as a run that deletes does, asks for its delete and waits
    // for the answer; the reasons it failed.
    QStringList deleteOne(const QString &name)
    {
        QTemporaryDir saved;
        if (const Outcome first = download(name, saved.path(), true); first.second)
            return {QStringLiteral("not saved: ") + first.second->localizedDescription};
        struct State {
            std::mutex mutex;
            QStringList reasons;
            bool answered = false;
        };
        auto state = std::make_shared<State>();
        auto target = m_recorder->file(name);
        if (!target || !m_camera->requestDeleteFiles(
                           {target},
                           [state](const ic::DeleteFailures &failures) {
                               std::lock_guard lock(state->mutex);
                               for (const auto &failure : failures)
                                   state->reasons.append(failure.first);
                           },
                           [state](const ic::DeleteResult &, std::optional<ic::Error>) {
                               std::lock_guard lock(state->mutex);
                               state->answered = true;
                           }))
            return {QStringLiteral("not asked")};
        auto answered = [&] {
            std::lock_guard lock(state->mutex);
            return state->answered;
        };
        [&] { QTRY_VERIFY_WITH_TIMEOUT(answered(), Timeout); }();
        std::lock_guard lock(state->mutex);
        return state->answered ? state->reasons : QStringList{QStringLiteral("no answer")};
    }

    // A file the device adds from now on is heard, without any request.
    void heardWhenAdded(const std::string &name, uint32_t seed)
    {
        QVERIFY(m_peer->waitForSession(std::chrono::milliseconds(Timeout)));
        m_peer->addFile("DCIM/100APPLE", PtpIpPeer::patternFile(name, 2000, seed));
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->file(QString::fromStdString(name)) != nullptr, Timeout);
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_peer = std::make_unique<PtpIpPeer>();
        m_peer->addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 30000, 1));
        m_peer->addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 40000, 2));
    }

    void cleanup()
    {
        m_camera.reset();
        m_recorder.reset();
        m_peer.reset();
        PtpIpPeer::guardStandardInput();
    }

    // A session renewed after a request that broke the exchange goes on
    // listening for the device's events, with no request to open it.
    void eventsHeardAfterRenewal_data()
    {
        QTest::addColumn<quint16>("operation");
        QTest::newRow("download answered too late") << quint16(PtpIpPeer::OpGetObject);
        QTest::newRow("delete past its time limit") << quint16(PtpIpPeer::OpDeleteObject);
    }

    void eventsHeardAfterRenewal()
    {
        QFETCH(quint16, operation);
        const uint32_t handle = m_peer->handleOf("DCIM/100APPLE/IMG_0001.JPG");
        m_peer->answerLate(operation, handle, operation == PtpIpPeer::OpGetObject ? 4000ms : 20000ms);
        connectCamera();
        heardWhenAdded("IMG_0003.JPG", 3); // heard on the first session

        QTemporaryDir target;
        if (operation == PtpIpPeer::OpGetObject) {
            QVERIFY(download(QStringLiteral("IMG_0001.JPG"), target.path()).second);
        } else {
            m_camera->setDeleteTimeLimit(500ms);
            QVERIFY(!deleteOne(QStringLiteral("IMG_0001.JPG")).isEmpty());
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_peer->sessionsOpened(), 2, Timeout);
        heardWhenAdded("IMG_0004.JPG", 4);
        QCOMPARE(m_recorder->file(QStringLiteral("IMG_0004.JPG"))->fileSize(), 2000);
    }

    // A delete left to itself past its time limit keeps the device, as a USB
    // interface stays claimed, until its call returns. Meanwhile the user is
    // told the truth, not that another program holds the device; once the
    // call has returned, the camera opens a new session by itself.
    void abandonedCallHoldsTheDevice()
    {
        m_peer->setExclusive(true);
        m_peer->answerLate(PtpIpPeer::OpDeleteObject, m_peer->handleOf("DCIM/100APPLE/IMG_0001.JPG"), 20000ms);
        connectCamera();
        m_camera->setDeleteTimeLimit(500ms);
        QVERIFY(!deleteOne(QStringLiteral("IMG_0001.JPG")).isEmpty());

        // A request meanwhile waits while the stuck call holds the library,
        // then finds the device still held by it, or free once it returned;
        // it is never told that another program holds the device.
        QTemporaryDir target;
        const Outcome meanwhile = download(QStringLiteral("IMG_0002.JPG"), target.path());
        if (meanwhile.second)
            QCOMPARE(meanwhile.second->localizedDescription,
                     QStringLiteral("The device stopped answering. Unplug it and connect it again."));

        QTRY_COMPARE_WITH_TIMEOUT(m_peer->sessionsOpened(), 2, Timeout);
        heardWhenAdded("IMG_0005.JPG", 5);
        const Outcome saved = download(QStringLiteral("IMG_0002.JPG"), target.path());
        QVERIFY2(!saved.second, qPrintable(saved.second ? saved.second->localizedDescription : QString()));
        QCOMPARE(saved.first.byteCount, 40000);
    }
};

QTEST_GUILESS_MAIN(TestGPhotoSessions)
#include "tst_gphoto_sessions.moc"
