// Times a transfer run of the engine over the simulated service (durable
// save, one file at a time) against cp copying the
// same bytes on the same disk, with and without a final sync.
//
// Usage: bench_transfer_engine [files=16] [MiB per file=32] [rounds=3]

#include "core/Attachment.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// Returns wall-clock seconds from the timer's nanosecond count, so 1,500,000,000 ns gives 1.5.
double secondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e9;
}

bool runProgram(const QString &program, const QStringList &arguments)
{
    // QProcess::execute returns the program's exit code, or a negative value if the program cannot
    // start or crashes, so only a zero exit counts as success.
    return QProcess::execute(program, arguments) == 0;
}

// Takes the list by copy, so sorting leaves the caller's order alone. It picks the upper middle:
// with four times, index 2, the third smallest. It needs at least one value, and each list gets
// one per round, with rounds at least 1.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Returns the fastest round.
double best(const QList<double> &values)
{
    return *std::min_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A missing, non-numeric or non-positive argument gives 0 or less from atoi, which is raised
    // to 1.
    const int fileCount = argc > 1 ? std::max(1, atoi(argv[1])) : 16;
    // Converts MiB to bytes by shifting left 20 places, so the default 32 becomes 33,554,432.
    const qint64 fileSize = (argc > 2 ? std::max(1LL, atoll(argv[2])) : 32LL) << 20;
    const int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;

    // Under the build folder, so that both copies land on the project's disk.
    QTemporaryDir root(QDir::current().filePath(QStringLiteral("bench-transfer-XXXXXX")));
    const QDir rootDir(root.path());
    rootDir.mkpath(QStringLiteral("source"));

    ic::sim::SimService service;
    auto camera = service.addCamera();
    QStringList sources;
    for (int i = 0; i < fileCount; ++i) {
        QByteArray content(fileSize, Qt::Uninitialized);
        // Fills the buffer with random 32-bit words. Sizes are whole MiB, so size / 4 words covers
        // every byte.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(content.data()), content.size() / 4);
        // Gives names such as IMG_0000.MOV and IMG_0001.MOV, with the index zero-padded to four
        // digits.
        const QString name = QStringLiteral("IMG_%1.MOV").arg(i, 4, 10, QLatin1Char('0'));
        const QString path = rootDir.filePath(QStringLiteral("source/") + name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
            return std::fprintf(stderr, "cannot write %s\n", qPrintable(path)), 1;
        sources.append(path);
        ic::sim::FileSpec spec;
        spec.name = name;
        // The same bytes go to disk for cp and into the simulated camera file for the engine, so
        // both runs copy identical content.
        spec.content = content;
        camera->addItems({camera->makeFile(spec)});
    }
    camera->completeCatalogue();
    // Flushes the freshly written sources before any clock starts.
    runProgram(QStringLiteral("sync"), {});

    auto library = MediaLibrary::create();
    auto engine = TransferEngine::create();
    attachCamera(camera, library, engine);
    // Waits until the simulated service and the library have settled, pumping events with 50 ms
    // waits, so items holds every file before timing.
    service.waitForIdle();
    while (library->isLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const QList<MediaItem> items = library->items();

    QList<double> cpTimes, cpSyncTimes, engineTimes;
    const QString cpDest = rootDir.filePath(QStringLiteral("cp"));
    const QString engineDest = rootDir.filePath(QStringLiteral("engine"));
    // Each round runs both in turn, the first one alternating, with the
    // previous output removed and the disk synced before the clock starts.
    const auto fresh = [&](const QString &dir) {
        QDir(dir).removeRecursively();
        rootDir.mkpath(dir);
        runProgram(QStringLiteral("sync"), {});
    };
    const auto timeCp = [&] {
        fresh(cpDest);
        double cpSeconds = 0;
        // The outer timer covers cp plus the sync and the inner timer covers cp alone, so one run
        // fills both cpSyncTimes and cpTimes.
        cpSyncTimes.append(secondsOf([&] {
            cpSeconds = secondsOf([&] { runProgram(QStringLiteral("cp"), sources + QStringList{cpDest}); });
            // sync -f flushes the whole filesystem holding cpDest.
            runProgram(QStringLiteral("sync"), {QStringLiteral("-f"), cpDest});
        }));
        cpTimes.append(cpSeconds);
        return true;
    };
    const auto timeEngine = [&] {
        fresh(engineDest);
        TransferOptions options;
        options.destinationURL = engineDest;
        engineTimes.append(secondsOf([&] {
            auto task = engine->start(items, options);
            // Events must be processed here for the engine's work to progress and the task to
            // become ready.
            while (!task.isReady())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }));
        // Job states are checked after the clock stops. Any job not done ends the benchmark with
        // exit code 1.
        for (const auto &job : engine->jobs()) {
            if (job->state() != TransferJob::State::done) {
                std::fprintf(stderr, "job failed: %s\n", qPrintable(job->errorMessage().value_or("")));
                return false;
            }
        }
        return true;
    };
    for (int round = 0; round < rounds; ++round) {
        // Odd rounds time the engine first and even rounds cp first. The && skips the second run
        // once the first fails.
        const bool ok = round % 2 ? timeEngine() && timeCp() : timeCp() && timeEngine();
        if (!ok)
            return 1;
    }

    // Totals the MiB copied; the defaults give 16 × 32 = 512.
    const double mib = double(fileCount) * double(fileSize) / double(1 << 20);
    const double cp = median(cpTimes), cpSync = median(cpSyncTimes), ours = median(engineTimes);
    std::printf("files %d, %.0f MiB in all, median of %d rounds\n", fileCount, mib, rounds);
    std::printf("cp           %.3f s  (%.0f MiB/s)\n", cp, mib / cp);
    std::printf("cp + sync    %.3f s  (%.0f MiB/s)\n", cpSync, mib / cpSync);
    std::printf("engine       %.3f s  (%.0f MiB/s)\n", ours, mib / ours);
    // A ratio above 1 means the engine was slower than cp.
    std::printf("ratio engine / cp          %.2fx (best of each: %.2fx)\n", ours / cp,
                best(engineTimes) / best(cpTimes));
    std::printf("ratio engine / (cp + sync) %.2fx (best of each: %.2fx)\n", ours / cpSync,
                best(engineTimes) / best(cpSyncTimes));
    return 0;
}
