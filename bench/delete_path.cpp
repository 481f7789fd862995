// Runs the app's whole delete path — the transfer engine saving and deleting
// each file, the library taking the item out, the browser's list following —
// over the simulated service with catalogues of 10,000, 100,000 and 300,000
// files, and prints the main thread's cost per deleted file at each size.
//
// Each round runs, in an order drawn afresh per round, one run with deletion
// on and one with it off over other files of the same catalogue; the cost of a
// delete is the difference of their main-thread CPU time per file, so that
// saving a file (the same in both) does not count. The copies go to /dev/shm
// when it exists, so that the disk's own time stays out of the figures.
//
// Usage: bench_delete_path [files per run=1000] [rounds=5] [device ms per delete=0] [sizes...]

#include "browser/BrowserState.h"

#include "core/Attachment.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <numeric>
#include <random>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Times every event the main thread handles, outermost only.
class TimedApp : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth++ > 0) {
            const bool handled = QCoreApplication::notify(receiver, event);
            --m_depth;
            return handled;
        }
        QElapsedTimer timer;
        timer.start();
        const bool handled = QCoreApplication::notify(receiver, event);
        longestMs = std::max(longestMs, timer.nsecsElapsed() / 1e6);
        --m_depth;
        return handled;
    }
    double longestMs = 0;

private:
    int m_depth = 0;
};

// Waits in the event loop, asleep between events (processEvents with a time
// limit would spin and count as the main thread's work).
void waitUntil(const std::function<bool()> &done)
{
    if (done())
        return;
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    tick.start(1);
    loop.exec();
}

void waitFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Summary {
    double median = 0, low = 0, high = 0;
};

Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

struct RunFigures {
    double cpuMsPerFile = 0;
    double wallMsPerFile = 0;
    double longestEventMs = 0;
    int itemsSteps = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    TimedApp app(argc, argv);
    // The run's "[Zelk DELETE]" lines are dropped rather than printed.
    TransferEngine::setDiagnosticSink([](const QString &) {});
    const int perRun = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
    const int deviceMs = argc > 3 ? std::max(0, atoi(argv[3])) : 0;
    std::vector<int> sizes;
    for (int i = 4; i < argc; ++i)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {10'000, 100'000, 300'000};

    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::currentPath();
    std::printf("delete path: engine + library + browser state over the simulated service\n");
    std::printf("  %d files per run, %d rounds (order drawn per round), device %d ms per delete, copies in %s\n",
                perRun, rounds, deviceMs, qPrintable(base));
    std::printf("  load average at start: %s\n", qPrintable(loadAverage()));
    std::mt19937 random(std::random_device{}());

    for (const int size : sizes) {
        if (size < 2 * perRun * rounds) {
            std::printf("  %d files: too few for %d runs of %d\n", size, 2 * rounds, perRun);
            continue;
        }
        ic::sim::SimService service;
        auto camera = service.addCamera();
        const auto dcim = camera->makeFolder(QStringLiteral("DCIM"));
        std::vector<std::shared_ptr<ic::CameraFolder>> folders;
        for (int i = 0; i <= size / 1000; ++i)
            folders.push_back(camera->makeFolder(QStringLiteral("DCIM/%1APPLE").arg(100 + i), dcim));
        ic::CameraItemList files;
        files.reserve(size_t(size));
        for (int i = 0; i < size; ++i) {
            ic::sim::FileSpec spec;
            spec.name = QStringLiteral("IMG_%1.HEIC").arg(i, 6, 10, QLatin1Char('0'));
            spec.uti = QStringLiteral("public.heic");
            spec.content = QByteArray("x");
            spec.creationDate = QDateTime::fromMSecsSinceEpoch(1'500'000'000'000LL + qint64(i) * 61'123, Qt::UTC);
            spec.parent = folders[size_t(i / 1000)];
            files.push_back(camera->makeFile(spec));
        }
        camera->addItems(files);
        camera->completeCatalogue();
        camera->setDeleteOutcome(ic::sim::DeleteOutcome::Confirm, std::chrono::milliseconds(deviceMs));

        auto library = MediaLibrary::create();
        auto engine = TransferEngine::create();
        attachCamera(camera, library, engine);
        BrowserState state(library, engine);
        service.waitForIdle(120000);
        waitUntil([&] { return !library->isLoading(); });
        state.appear();
        QCoreApplication::processEvents();

        // The runs take files spread over the whole list, newest first as
        // the browser shows them, so that removals hit every part of it.
        QList<MediaItem> all = library->items();
        std::vector<int> pool(size_t(all.size()));
        std::iota(pool.begin(), pool.end(), 0);
        std::shuffle(pool.begin(), pool.end(), random);
        size_t next = 0;
        const auto takeFiles = [&] {
            std::vector<int> picked(pool.begin() + qsizetype(next), pool.begin() + qsizetype(next) + perRun);
            next += size_t(perRun);
            std::sort(picked.begin(), picked.end(), std::greater<>());
            QList<MediaItem> items;
            for (const int index : picked)
                items.append(all.at(index));
            return items;
        };

        int steps = 0;
        QObject::connect(library.get(), &MediaLibrary::itemsChanged, [&steps] { ++steps; });
        const auto run = [&](bool deleting, RunFigures &figures) {
            QTemporaryDir destination(QDir(base).filePath(QStringLiteral("zelk-bench-delete-XXXXXX")));
            TransferOptions options;
            options.destinationURL = destination.path();
            options.deleteFromDeviceAfterTransfer = deleting;
            const QList<MediaItem> items = takeFiles();
            steps = 0;
            app.longestMs = 0;
            QElapsedTimer wall;
            wall.start();
            const double cpuStart = threadCpuMs();
            auto task = engine->start(items, options);
            {
                // Woken by the run's end, not by polling, which would count.
                QEventLoop loop;
                QObject::connect(engine.get(), &TransferEngine::isRunningChanged, &loop, [&] {
                    if (!engine->isRunning())
                        QTimer::singleShot(0, &loop, &QEventLoop::quit);
                });
                if (engine->isRunning())
                    loop.exec();
                waitUntil([&] { return task.isReady(); });
            }
            // The last step of removals and the browser's answer belong to the run.
            waitFor(400);
            const double cpu = threadCpuMs() - cpuStart;
            const double wallMs = wall.nsecsElapsed() / 1e6 - 400;
            for (const auto &job : engine->jobs()) {
                const auto want = deleting ? TransferJob::State::deletedFromDevice : TransferJob::State::done;
                if (job->state() != want) {
                    std::fprintf(stderr, "job ended %d: %s\n", int(job->state()),
                                 qPrintable(job->errorMessage().value_or(QString())));
                    return false;
                }
            }
            figures.cpuMsPerFile = cpu / perRun;
            figures.wallMsPerFile = wallMs / perRun;
            figures.longestEventMs = app.longestMs;
            figures.itemsSteps = steps;
            return true;
        };

        std::vector<double> deleteCost, withDelete, withoutDelete, longest, stepsPerRun;
        for (int round = 0; round < rounds; ++round) {
            RunFigures on, off;
            const bool onFirst = std::bernoulli_distribution(0.5)(random);
            const bool ok = onFirst ? run(true, on) && run(false, off) : run(false, off) && run(true, on);
            if (!ok)
                return 1;
            deleteCost.push_back(on.cpuMsPerFile - off.cpuMsPerFile);
            withDelete.push_back(on.cpuMsPerFile);
            withoutDelete.push_back(off.cpuMsPerFile);
            longest.push_back(on.longestEventMs);
            stepsPerRun.push_back(on.itemsSteps);
        }
        // One step on its own: 20 removals (a device's pace) published and followed.
        std::vector<double> libraryStep, browserStep, stepWall;
        for (int round = 0; round < rounds; ++round) {
            waitFor(350); // no step of the runs left
            {
                const QList<MediaItem> &now = library->items();
                QStringList ids;
                for (int i = 0; i < 20; ++i)
                    ids.append(now.at(std::uniform_int_distribution<int>(0, int(now.size()) - 1)(random)).id);
                for (const QString &id : ids)
                    library->removeItem(id);
            }
            // The main thread's share: the step (and, when the list is
            // large, the landing of the worker's result) and the browser's update.
            const quint64 generation = library->itemsGeneration();
            QElapsedTimer timer;
            timer.start();
            const double cpu = threadCpuMs();
            library->flushPending();
            waitUntil([&] { return library->itemsGeneration() != generation; });
            libraryStep.push_back(threadCpuMs() - cpu);
            stepWall.push_back(timer.nsecsElapsed() / 1e6);
            const double browserCpu = threadCpuMs();
            QCoreApplication::sendPostedEvents(); // the browser's update
            browserStep.push_back(threadCpuMs() - browserCpu);
        }
        const Summary stepLibrary = summarise(libraryStep), stepBrowser = summarise(browserStep),
                      wall = summarise(stepWall);
        std::printf("           one step of 20 removals, main-thread CPU: library %.2f ms (%.2f-%.2f), browser state "
                    "%.2f ms (%.2f-%.2f); until published %.1f ms (%.1f-%.1f)\n",
                    stepLibrary.median, stepLibrary.low, stepLibrary.high, stepBrowser.median, stepBrowser.low,
                    stepBrowser.high, wall.median, wall.low, wall.high);
        const qsizetype left = library->items().size() + qsizetype(rounds) * 20;
        const Summary cost = summarise(deleteCost), on = summarise(withDelete), off = summarise(withoutDelete),
                      event = summarise(longest), stepCount = summarise(stepsPerRun);
        std::printf("  %7d files: delete %.4f ms per file (range %.4f to %.4f); main-thread CPU per file with "
                    "deletion %.4f (%.4f-%.4f), without %.4f (%.4f-%.4f)\n",
                    size, cost.median, cost.low, cost.high, on.median, on.low, on.high, off.median, off.low,
                    off.high);
        std::printf("           longest main-thread event while deleting %.1f ms (%.1f-%.1f); %.0f items steps per "
                    "run; list rebuilt %d times, followed %d times; %lld items left of %d (%s)\n",
                    event.median, event.low, event.high, stepCount.median, state.refreshCount(),
                    state.followCount(), qlonglong(left), size,
                    left == size - qsizetype(rounds) * perRun ? "every deleted file left the list" : "WRONG COUNT");
    }
    std::printf("  load average at end: %s\n", qPrintable(loadAverage()));
    return 0;
}
