// Times a whole transfer from libgphoto2's folder camera through the
// TransferEngine (session, catalogue, durable save of every file) against
// cp -r of the same tree and, where installed, the gphoto2 command copying
// it from the same folder camera; then the catalogue of 8,000 files over
// the PTP/IP test peer against gphoto2 -L on the same peer.
//
// Usage: bench_transfer [photos=2000] [videos=10] [video MiB=100] [rounds=3] [ptp files=8000]

#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include "../tests/imagecapture/ptpip_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

double secondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// The machine is shared: the fastest round of each is the least disturbed one.
double best(const QList<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

bool run(const QString &program, const QStringList &arguments, const QString &directory = {})
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!directory.isEmpty())
        process.setWorkingDirectory(directory);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start();
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Sleeps in the event loop between looks, so that the main thread does not
// take a core from the workers it waits for.
void waitFor(const std::function<bool()> &condition)
{
    QTimer tick;
    tick.start(2);
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool writeRandom(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(std::min<qint64>(size, 8 << 20), Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
    for (qint64 left = size; left > 0; left -= chunk.size()) {
        chunk[0] = static_cast<char>(left); // no two chunks alike
        if (file.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0)
            return false;
    }
    return true;
}

// Catalogue-complete counter for a camera.
class CatalogueWaiter : public ic::CameraDeviceDelegate {
public:
    std::atomic<int> completes{0};
    std::atomic<int> files{0};
    std::atomic<bool> failed{false};
    void didOpenSession(const std::shared_ptr<ic::Device> &, std::optional<ic::Error> error) override
    {
        if (error) {
            std::fprintf(stderr, "session: %s\n", qPrintable(error->localizedDescription));
            failed = true;
        }
    }
    void didAddItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override
    {
        for (const auto &item : items)
            files += std::dynamic_pointer_cast<ic::CameraFile>(item) ? 1 : 0;
    }
    void deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<ic::CameraDevice> &) override
    {
        ++completes;
    }
};

// The least any copy that keeps every file durable before the next one
// starts has to do: read, write a temporary file, flush it, rename it, flush
// the folder. No hashing, no verification, no library in between.
bool durableCopy(const QString &from, const QString &toDir)
{
    const QFileInfo source(from);
    const QString target = toDir + u'/' + source.fileName();
    const QByteArray temp = QFile::encodeName(target + QStringLiteral(".part"));
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        return false;
    static thread_local std::vector<char> buffer(1 << 20);
    ssize_t n;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        if (::write(out, buffer.data(), static_cast<size_t>(n)) != n)
            return false;
    }
    ::close(in);
    const bool ok = ::fdatasync(out) == 0 && ::close(out) == 0
        && ::rename(temp.constData(), QFile::encodeName(target).constData()) == 0;
    const int dir = ::open(QFile::encodeName(toDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int photos = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    const int videos = argc > 2 ? std::max(0, atoi(argv[2])) : 10;
    const qint64 videoSize = (argc > 3 ? std::max(1LL, atoll(argv[3])) : 100LL) << 20;
    const int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 3;
    const int ptpFiles = argc > 5 ? std::max(1, atoi(argv[5])) : 8000;

    // Under the build folder, so that every copy lands on the project's disk.
    QTemporaryDir root(QDir::current().filePath(QStringLiteral("bench-gphoto-XXXXXX")));
    const QDir rootDir(root.path());
    rootDir.mkpath(QStringLiteral("home"));
    qputenv("HOME", rootDir.filePath(QStringLiteral("home")).toUtf8()); // libgphoto2's settings

    // The card: DCIM/1xxAPPLE folders of 500 photos of about 170 KB, and the videos.
    const QString card = rootDir.filePath(QStringLiteral("card"));
    qint64 totalBytes = 0;
    for (int i = 0; i < photos; ++i) {
        const QString folder = QStringLiteral("%1/DCIM/%2APPLE").arg(card).arg(100 + i / 500);
        QDir().mkpath(folder);
        const qint64 size = 160 * 1024 + QRandomGenerator::global()->bounded(20 * 1024);
        if (!writeRandom(QStringLiteral("%1/IMG_%2.JPG").arg(folder).arg(i + 1, 4, 10, QLatin1Char('0')), size))
            return std::fprintf(stderr, "cannot write the card\n"), 1;
        totalBytes += size;
    }
    for (int i = 0; i < videos; ++i) {
        const QString folder = QStringLiteral("%1/DCIM/199APPLE").arg(card);
        QDir().mkpath(folder);
        if (!writeRandom(QStringLiteral("%1/IMG_%2.MOV").arg(folder).arg(9000 + i), videoSize))
            return std::fprintf(stderr, "cannot write the card\n"), 1;
        totalBytes += videoSize;
    }
    run(QStringLiteral("sync"), {});

    const QString gphoto2 = QStandardPaths::findExecutable(QStringLiteral("gphoto2"));
    QList<double> zelkTimes, zelkCatalogueTimes, cpTimes, cpSyncTimes, gphotoTimes, gphotoSyncTimes, floorTimes;
    QStringList cardFiles;
    for (QDirIterator it(card, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        cardFiles.append(it.next());
    for (int round = 0; round < rounds; ++round) {
        // Zelk: a session on the folder camera, its catalogue, and a run of the engine.
        const QString zelkDest = rootDir.filePath(QStringLiteral("zelk-%1").arg(round));
        rootDir.mkpath(zelkDest);
        bool ok = true;
        zelkTimes.append(secondsOf([&] {
            auto camera = ic::gphoto::GPhotoCamera::create({QStringLiteral("card"), QStringLiteral("card"), {}},
                                                           {QStringLiteral("Directory Browse"), QStringLiteral("disk:") + card});
            auto library = MediaLibrary::create();
            auto engine = TransferEngine::create();
            library->setDevice(camera);
            camera->setDelegate(std::weak_ptr<ic::DeviceDelegate>(library));
            library->beginLoading();
            engine->setLibrary(library);
            engine->setDevice(camera);
            camera->requestOpenSession();
            zelkCatalogueTimes.append(secondsOf([&] { waitFor([&] { return !library->isLoading(); }); }));
            TransferOptions options;
            options.destinationURL = zelkDest;
            auto task = engine->start(library->items(), options);
            waitFor([&] { return task.isReady(); });
            for (const auto &job : engine->jobs())
                ok = ok && job->state() == TransferJob::State::done;
            ok = ok && engine->jobs().size() == photos + videos;
        }));
        if (!ok)
            return std::fprintf(stderr, "the Zelk transfer failed\n"), 1;

        const QString floorDest = rootDir.filePath(QStringLiteral("floor-%1").arg(round));
        rootDir.mkpath(floorDest);
        floorTimes.append(secondsOf([&] {
            for (const QString &file : cardFiles)
                ok = durableCopy(file, floorDest) && ok;
        }));
        if (!ok)
            return std::fprintf(stderr, "the durable copy failed\n"), 1;
        QDir(floorDest).removeRecursively();

        const QString cpDest = rootDir.filePath(QStringLiteral("cp-%1").arg(round));
        double cpSeconds = 0;
        cpSyncTimes.append(secondsOf([&] {
            cpSeconds = secondsOf([&] { run(QStringLiteral("cp"), {QStringLiteral("-r"), card, cpDest}); });
            run(QStringLiteral("sync"), {QStringLiteral("-f"), cpDest});
        }));
        cpTimes.append(cpSeconds);

        if (!gphoto2.isEmpty()) {
            const QString gDest = rootDir.filePath(QStringLiteral("gphoto2-%1").arg(round));
            rootDir.mkpath(gDest);
            double gphotoSeconds = 0;
            gphotoSyncTimes.append(secondsOf([&] {
                gphotoSeconds = secondsOf([&] {
                    run(gphoto2, {QStringLiteral("--camera"), QStringLiteral("Directory Browse"), QStringLiteral("--port"),
                                  QStringLiteral("disk:") + card, QStringLiteral("-P"), QStringLiteral("--quiet")},
                        gDest);
                });
                run(QStringLiteral("sync"), {QStringLiteral("-f"), gDest});
            }));
            gphotoTimes.append(gphotoSeconds);
            if (QDir(gDest).entryList(QDir::Files).size() != photos + videos)
                std::fprintf(stderr, "gphoto2 copied %lld files\n", (long long)QDir(gDest).entryList(QDir::Files).size());
            QDir(gDest).removeRecursively();
        }
        QDir(zelkDest).removeRecursively();
        QDir(cpDest).removeRecursively();
    }

    const double mib = double(totalBytes) / double(1 << 20);
    const double zelk = median(zelkTimes), cp = median(cpTimes), cpSync = median(cpSyncTimes);
    std::printf("transfer: %d photos + %d videos, %.0f MiB, median of %d rounds\n", photos, videos, mib, rounds);
    std::printf("  zelk (folder camera -> TransferEngine, fdatasync per file)  %.3f s  (%.0f MiB/s)\n", zelk, mib / zelk);
    std::printf("    of which session and catalogue                            %.3f s\n", median(zelkCatalogueTimes));
    std::printf("  durable copy floor (write, flush, rename, flush folder)    %.3f s  (%.0f MiB/s)\n",
                median(floorTimes), mib / median(floorTimes));
    std::printf("  cp -r                                                       %.3f s  (%.0f MiB/s)\n", cp, mib / cp);
    std::printf("  cp -r + sync                                                %.3f s  (%.0f MiB/s)\n", cpSync, mib / cpSync);
    if (!gphotoTimes.isEmpty()) {
        std::printf("  gphoto2 -P                                                  %.3f s  (%.0f MiB/s)\n",
                    median(gphotoTimes), mib / median(gphotoTimes));
        std::printf("  gphoto2 -P + sync                                           %.3f s  (%.0f MiB/s)\n",
                    median(gphotoSyncTimes), mib / median(gphotoSyncTimes));
    }
    std::printf("  ratio Zelk/durable floor   %.2f  (best of each %.2f)\n", zelk / median(floorTimes),
                best(zelkTimes) / best(floorTimes));
    std::printf("  ratio Zelk/cp              %.2f  (best of each %.2f; goal <= 1.10)\n", zelk / cp,
                best(zelkTimes) / best(cpTimes));
    std::printf("  ratio Zelk/(cp+sync)       %.2f  (best of each %.2f)\n", zelk / cpSync,
                best(zelkTimes) / best(cpSyncTimes));
    if (!gphotoTimes.isEmpty()) {
        std::printf("  ratio Zelk/gphoto2         %.2f  (best of each %.2f; goal <= 0.85)\n", zelk / median(gphotoTimes),
                    best(zelkTimes) / best(gphotoTimes));
        std::printf("  ratio Zelk/(gphoto2+sync)  %.2f  (best of each %.2f)\n", zelk / median(gphotoSyncTimes),
                    best(zelkTimes) / best(gphotoSyncTimes));
    }
    else
        std::printf("  gphoto2 is not installed: no Zelk/gphoto2 ratio\n");

    // The catalogue of a phone with many files, over PTP/IP.
    PtpIpPeer peer;
    peer.addManyFiles(ptpFiles);
    if (!peer.start())
        return std::fprintf(stderr, "peer: %s\n", peer.errorString().c_str()), 1;
    const QString portPath = QString::fromStdString(peer.portPath());
    QList<double> catalogueTimes, listTimes;
    for (int round = 0; round < rounds; ++round) {
        auto waiter = std::make_shared<CatalogueWaiter>();
        catalogueTimes.append(secondsOf([&] {
            auto camera = ic::gphoto::GPhotoCamera::create({QStringLiteral("peer"), QStringLiteral("iPhone"), {}},
                                                           {QStringLiteral("PTP/IP Camera"), portPath});
            camera->setDelegate(waiter);
            camera->requestOpenSession();
            waitFor([&] { return waiter->completes > 0 || waiter->failed; });
        }));
        PtpIpPeer::guardStandardInput();
        if (waiter->files != ptpFiles)
            return std::fprintf(stderr, "catalogue had %d files\n", waiter->files.load()), 1;
        if (!gphoto2.isEmpty()) {
            listTimes.append(secondsOf([&] {
                run(gphoto2, {QStringLiteral("--camera"), QStringLiteral("PTP/IP Camera"), QStringLiteral("--port"),
                              portPath, QStringLiteral("-L"), QStringLiteral("--quiet")});
            }));
        }
    }
    std::printf("catalogue: %d files over PTP/IP, median of %d rounds\n", ptpFiles, rounds);
    std::printf("  zelk (session to catalogue complete)  %.3f s\n", median(catalogueTimes));
    if (!listTimes.isEmpty()) {
        std::printf("  gphoto2 -L                            %.3f s\n", median(listTimes));
        std::printf("  ratio Zelk/gphoto2 -L                 %.2f  (best of each %.2f)\n",
                    median(catalogueTimes) / median(listTimes), best(catalogueTimes) / best(listTimes));
    }
    return 0;
}
