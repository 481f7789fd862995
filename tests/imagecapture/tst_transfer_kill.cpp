// A transfer with deletion on, killed at the worst moments: a child process
// runs the app's stack (libgphoto2 camera over the peer's transport, catalogue, engine)
// against the test peer, which lives in this process and so outlives it as a
// phone would. After each kill the destination and the device are checked,
// then a second run finishes the job and both are checked again.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "core/Attachment.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr char ChildFlag[] = "--transfer-child";
const QString Store = QStringLiteral("DCIM/100APPLE");
const QString BigName = QStringLiteral("BIG.MOV");

void say(const QString &line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The child: one whole run, deleting each file once saved, into year/month
// folders. Exits 0 when every file left the device.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 5)
        return 3;
    const QString port = QString::fromLocal8Bit(argv[2]);
    const QString destination = QString::fromLocal8Bit(argv[3]);
    ic::SafeFileWriter::setUnnamedFilesAllowed(std::strcmp(argv[4], "named") != 0);

    auto camera = ic::gphoto::GPhotoCamera::create({QStringLiteral("peer"), QStringLiteral("iPhone"), std::nullopt},
                                                   {QString::fromStdString(PtpIpPeer::modelOf(PtpIpPeer::transportFromEnvironment())), port});
    auto library = MediaLibrary::create();
    auto engine = TransferEngine::create();
    attachCamera(camera, library, engine);
    camera->requestOpenSession();
    if (!QTest::qWaitFor([&] { return !library->isLoading(); }, 30000))
        return say(QStringLiteral("[child] no catalogue")), 4;

    QObject::connect(engine.get(), &TransferEngine::jobsChanged, engine.get(), [e = engine.get()] {
        for (const auto &job : e->jobs()) {
            QObject::connect(job.get(), &TransferJob::stateChanged, [j = job.get()] {
                if (j->state() == TransferJob::State::transferring)
                    say(QStringLiteral("[child] transferring ") + j->item().filename);
            });
        }
    });
    TransferOptions options;
    options.destinationURL = destination;
    options.deleteFromDeviceAfterTransfer = true;
    options.folderMode = FolderMode::yearMonth;
    auto task = engine->start(library->items(), options);
    if (!QTest::qWaitFor([&] { return task.isReady(); }, 120000))
        return say(QStringLiteral("[child] run did not end")), 5;
    int failed = 0;
    for (const auto &job : engine->jobs()) {
        if (job->state() != TransferJob::State::deletedFromDevice) {
            say(QStringLiteral("[child] %1: %2").arg(job->item().filename, job->errorMessage().value_or(QString())));
            ++failed;
        }
    }
    say(QStringLiteral("[child] done"));
    camera.reset();
    PtpIpPeer::guardStandardInput();
    // The run's worker may still be winding down when its result is ready;
    // the child exits only once it has, or the leak check counts its thread.
    QThreadPool::globalInstance()->waitForDone(30000);
    return failed == 0 ? 0 : 2;
}

QByteArray bytesOf(const std::vector<uint8_t> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
}

bool runCommand(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Where the run writes: a folder on the test's own disk, or a file system
// mounted for the test.
struct Volume {
    QTemporaryDir root;
    QString mountPoint;
    QString skipReason;

    Volume(const QString &kind)
    {
        if (kind == QLatin1String("disk"))
            return;
        if (::geteuid() != 0) {
            skipReason = QStringLiteral("mounting a file system needs root");
            return;
        }
        const QString point = root.filePath(QStringLiteral("mnt"));
        QDir().mkpath(point);
        if (kind == QLatin1String("tmpfs")) {
            if (!runCommand(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=256m", "tmpfs", point}))
                skipReason = QStringLiteral("this machine does not let the test mount a tmpfs");
        } else {
            const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.vfat"),
                                                                {"/usr/sbin", "/sbin", "/usr/bin"});
            const QString image = root.filePath(QStringLiteral("fat.img"));
            QFile file(image);
            if (mkfs.isEmpty()) {
                skipReason = QStringLiteral("mkfs.vfat is not installed (dosfstools)");
            } else if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(256) << 20)) {
                skipReason = QStringLiteral("cannot make the image file");
            } else if (file.close(); !runCommand(mkfs, {"-F", "32", image})) {
                skipReason = QStringLiteral("mkfs.vfat failed");
            } else if (!runCommand(QStringLiteral("mount"), {"-t", "vfat", "-o", "loop", image, point})) {
                skipReason = QStringLiteral("this machine does not let the test loop-mount a FAT image");
            }
        }
        if (skipReason.isEmpty())
            mountPoint = point;
    }
    ~Volume()
    {
        if (!mountPoint.isEmpty())
            runCommand(QStringLiteral("umount"), {mountPoint});
    }
    QString destination() const
    {
        const QString dest = (mountPoint.isEmpty() ? root.path() : mountPoint) + QStringLiteral("/Photos");
        QDir().mkpath(dest);
        return dest;
    }
};

bool hasUnnamedFiles(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Every file under the folder, by path relative to it.
QMap<QString, QByteArray> filesUnder(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        files.insert(QDir(folder).relativeFilePath(path), file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
    }
    return files;
}

enum class KillPoint { MidDownload, BetweenSaveAndDelete, DuringDelete };

} // namespace

Q_DECLARE_METATYPE(KillPoint)

class TestTransferKill : public QObject {
    Q_OBJECT

    QMap<QString, QByteArray> m_originals; // device file name -> bytes

    QString childProgram() const { return QCoreApplication::applicationFilePath(); }

private Q_SLOTS:
    void initTestCase()
    {
        gphototest::isolateHome();
        std::signal(SIGPIPE, SIG_IGN);
    }

    void killedRunLosesNothing_data()
    {
        QTest::addColumn<QString>("volume");
        QTest::addColumn<bool>("named"); // the writer may not use unnamed files
        QTest::addColumn<KillPoint>("point");
        const QList<std::tuple<const char *, QString, bool>> volumes{
            {"disk", QStringLiteral("disk"), false},
            {"disk, temporary names", QStringLiteral("disk"), true},
            {"tmpfs", QStringLiteral("tmpfs"), false},
            {"FAT", QStringLiteral("fat"), false},
        };
        const QList<std::pair<const char *, KillPoint>> points{
            {"mid-download", KillPoint::MidDownload},
            {"between save and delete", KillPoint::BetweenSaveAndDelete},
            {"during the delete", KillPoint::DuringDelete},
        };
        for (const auto &[volumeName, volume, named] : volumes) {
            for (const auto &[pointName, point] : points)
                QTest::addRow("%s, %s", volumeName, pointName) << volume << named << point;
        }
    }

    void killedRunLosesNothing()
    {
        QFETCH(QString, volume);
        QFETCH(bool, named);
        QFETCH(KillPoint, point);

        Volume where(volume);
        if (!where.skipReason.isEmpty())
            QSKIP(qPrintable(where.skipReason));
        const QString destination = where.destination();
        qInfo("%s: %s", qPrintable(volume),
              hasUnnamedFiles(destination) && !named ? "unnamed files, linked under their names"
                                                     : "locked temporary names, cleared by the next run");

        PtpIpPeer peer;
        m_originals.clear();
        uint32_t bigHandle = 0;
        for (int i = 1; i <= 7; ++i) {
            const bool big = i == 4;
            PtpIpPeer::File file;
            file.name = big ? BigName.toStdString() : QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QChar(u'0')).toStdString();
            file.data = PtpIpPeer::patternBytes(big ? (24 << 20) + 123 : 150000 + 1000 * i, 40 + i);
            m_originals.insert(QString::fromStdString(file.name), bytesOf(file.data));
            const uint32_t handle = peer.addFile(Store.toStdString(), file);
            if (big)
                bigHandle = handle;
        }
        // A phone's pace, so that the kill lands inside the step it aims at.
        peer.setThrottle(40e6, std::chrono::milliseconds(25));
        QVERIFY2(peer.start(), peer.errorString().c_str());
        const QString port = QString::fromStdString(peer.portPath());
        const auto onDevice = [&](const QString &name) {
            return peer.handleOf((Store + u'/' + name).toStdString()) != 0;
        };

        // The first run, killed at the point.
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(childProgram(), {ChildFlag, port, destination, named ? "named" : "unnamed"});
        QVERIFY(child.waitForStarted());
        QByteArray output;
        const auto waitForLine = [&](const QByteArray &line) {
            QDeadlineTimer deadline(60000);
            while (!output.contains(line + '\n') && !deadline.hasExpired()) {
                if (!child.waitForReadyRead(100) && child.state() == QProcess::NotRunning)
                    break;
                output += child.readAllStandardOutput();
            }
            return output.contains(line + '\n');
        };
        const QByteArray deleting = "[Zelk DELETE] requesting delete for: " + BigName.toUtf8();
        switch (point) {
        case KillPoint::MidDownload: {
            QVERIFY2(waitForLine("[child] transferring " + BigName.toUtf8()), output.constData());
            // A few MiB in, and far from the end.
            QVERIFY(QTest::qWaitFor([&] { return peer.bytesRead(bigHandle) >= (4u << 20); }, 60000));
            QVERIFY(peer.bytesRead(bigHandle) < (20u << 20));
            break;
        }
        case KillPoint::BetweenSaveAndDelete:
            QVERIFY2(waitForLine(deleting), output.constData());
            break;
        case KillPoint::DuringDelete: {
            QVERIFY2(waitForLine(deleting), output.constData());
            // The device has done the delete; its answer is on its way.
            QVERIFY(QTest::qWaitFor([&] { return !onDevice(BigName); }, 60000));
            break;
        }
        }
        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        PtpIpPeer::guardStandardInput();

        const QString dated = QStringLiteral("2024/05/");
        // Whatever left the device is whole on disk under its own name, and
        // every final name holds a whole file.
        auto onDisk = filesUnder(destination);
        for (auto it = m_originals.cbegin(); it != m_originals.cend(); ++it) {
            if (!onDevice(it.key()))
                QVERIFY2(onDisk.value(dated + it.key()) == it.value(), qPrintable(it.key()));
        }
        for (auto it = onDisk.cbegin(); it != onDisk.cend(); ++it) {
            const QString name = QFileInfo(it.key()).fileName();
            if (ic::isTemporaryFileName(name)) {
                // Only where a temporary name had to be used, and only until the next run.
                QVERIFY2(named || !hasUnnamedFiles(destination), qPrintable(it.key()));
                continue;
            }
            QVERIFY2(it.key() == dated + name && m_originals.value(name) == it.value(), qPrintable(it.key()));
        }
        if (point == KillPoint::MidDownload) {
            QVERIFY(onDevice(BigName));
            // The kill did cut a file: its bytes sit under a temporary name
            // where one is used, and under no name at all elsewhere.
            const bool unnamed = hasUnnamedFiles(destination) && !named;
            const auto temporaries = std::count_if(onDisk.keyBegin(), onDisk.keyEnd(), [](const QString &path) {
                return ic::isTemporaryFileName(QFileInfo(path).fileName());
            });
            QCOMPARE(temporaries, unnamed ? 0 : 1);
        }
        if (point == KillPoint::DuringDelete)
            QVERIFY(!onDevice(BigName));

        // The next run clears what the first left, and finishes the work.
        QProcess next;
        next.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        next.start(childProgram(), {ChildFlag, port, destination, named ? "named" : "unnamed"});
        QVERIFY(next.waitForFinished(120000));
        PtpIpPeer::guardStandardInput();
        const QByteArray nextOutput = next.readAllStandardOutput();
        QVERIFY2(next.exitStatus() == QProcess::NormalExit && next.exitCode() == 0, nextOutput.constData());

        onDisk = filesUnder(destination);
        QMap<QString, QByteArray> expected;
        for (auto it = m_originals.cbegin(); it != m_originals.cend(); ++it) {
            expected.insert(dated + it.key(), it.value());
            QVERIFY2(!onDevice(it.key()), qPrintable(it.key()));
        }
        QCOMPARE(onDisk.keys(), expected.keys());
        QVERIFY(onDisk == expected);
    }
};

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], ChildFlag) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestTransferKill test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_transfer_kill.moc"
