// Quitting while a call is stuck on the device: a child process runs the
// service (browser, camera over PTP/IP) against the test peer, which lives in
// this process and holds its answer to a delete for longer than the delete's
// time limit. The child then lets go of everything, as the application does
// when it quits, and ends.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "imagecapture/gphoto/GPhotoBrowser.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <cstdio>

using namespace gphototest;
using namespace std::chrono_literals;

namespace {

constexpr char ChildFlag[] = "--quit-child";

void say(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The names of this process's threads that belong to cameras.
QHash<QString, int> cameraThreads()
{
    QHash<QString, int> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        if (name.startsWith(QLatin1String("gphoto-")) && name != QLatin1String("gphoto-browser")
            && name != QLatin1String("gphoto-gone"))
            ++threads[name];
    }
    return threads;
}

QString describe(const QHash<QString, int> &threads)
{
    QStringList parts;
    for (auto it = threads.begin(); it != threads.end(); ++it)
        parts.append(QStringLiteral("%1 x%2").arg(it.key()).arg(it.value()));
    parts.sort();
    return parts.join(QStringLiteral(", "));
}

class OneDevice : public ic::gphoto::UsbDetector {
public:
    explicit OneDevice(QString port) : m_port(std::move(port)) {}
    std::vector<ic::gphoto::DetectedDevice> detect() override
    {
        return {{{QStringLiteral("peer"), QStringLiteral("iPhone"), std::nullopt},
                 {QStringLiteral("PTP/IP Camera"), m_port}}};
    }

private:
    QString m_port;
};

// The child: a delete left to itself past its time limit, then the end of
// the service while that call still waits on the device. "stuck": the
// program ends at once; "returned": it ends once the call has returned.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 4)
        return 3;
    const QString port = QString::fromLocal8Bit(argv[2]);
    const bool waitForTheCall = qstrcmp(argv[3], "returned") == 0;

    ic::gphoto::BrowserOptions options;
    options.usbDetector = std::make_shared<OneDevice>(port);
    options.mountTable = QStringLiteral("/nonexistent");
    options.watchSystem = false;
    options.settleDelay = 0ms;
    auto browser = ic::gphoto::GPhotoBrowser::create(options);
    auto devices = std::make_shared<BrowserRecorder>();
    browser->setDelegate(devices);
    browser->setBrowsedDeviceTypeMask(ic::DeviceBrowser::CameraTypeMask);
    browser->start();
    if (!QTest::qWaitFor([&] { return devices->added().size() == 1; }, 30000))
        return say(QStringLiteral("[child] no device")), 4;

    {
        auto camera = std::dynamic_pointer_cast<ic::gphoto::GPhotoCamera>(devices->added().front());
        auto recorder = std::make_shared<CameraRecorder>();
        camera->setDelegate(recorder);
        camera->requestOpenSession();
        if (!QTest::qWaitFor([&] { return recorder->completes() == 1; }, 30000))
            return say(QStringLiteral("[child] no catalogue")), 5;
        camera->setDeleteTimeLimit(300ms);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        if (!camera->requestDeleteFiles({recorder->file(QStringLiteral("IMG_0001.JPG"))}, {},
                                        [answered](const ic::DeleteResult &, std::optional<ic::Error>) { *answered = true; }))
            return say(QStringLiteral("[child] delete not accepted")), 6;
        if (!QTest::qWaitFor([&] { return answered->load(); }, 30000))
            return say(QStringLiteral("[child] the delete was not answered")), 7;
    }

    // The application quits: it lets go of the service and what it found.
    devices.reset();
    browser.reset();
    // Calls left to themselves (on "gphoto-camera" threads) may go on until
    // they return; the camera's own threads have ended.
    const auto left = cameraThreads();
    if (left.value(QStringLiteral("gphoto-notify")) || left.value(QStringLiteral("gphoto-watchdog")))
        return say(QStringLiteral("[child] threads left running: ") + describe(left)), 8;
    say(QStringLiteral("[child] the service ended; left: ") + describe(left));

    if (waitForTheCall) {
        if (!QTest::qWaitFor([] { return cameraThreads().isEmpty(); }, 30000))
            return say(QStringLiteral("[child] the stuck call never returned: ") + describe(cameraThreads())), 9;
        say(QStringLiteral("[child] the stuck call returned"));
    }
    return 0;
}

} // namespace

class TestGPhotoQuit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void quitWhileACallIsStuck_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("ends while the call is stuck") << QStringLiteral("stuck");
        QTest::newRow("the call returns after the service ended") << QStringLiteral("returned");
    }

    void quitWhileACallIsStuck()
    {
        QFETCH(QString, mode);
        PtpIpPeer peer;
        PtpIpPeer::File photo;
        photo.name = "IMG_0001.JPG";
        photo.data = PtpIpPeer::patternBytes(3000, 1);
        const uint32_t handle = peer.addFile("DCIM/100APPLE", photo);
        // One client at a time, as over USB: the renewed session cannot
        // take the device from the stuck call.
        peer.setExclusive(true);
        peer.answerLate(PtpIpPeer::OpDeleteObject, handle, 20000ms);
        QVERIFY2(peer.start(), peer.errorString().c_str());

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QString::fromLatin1(ChildFlag), QString::fromStdString(peer.portPath()), mode});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(60000);
        if (!ended)
            child.kill();
        QVERIFY2(ended, "the program hung while ending");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], ChildFlag) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestGPhotoQuit test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gphoto_quit.moc"
