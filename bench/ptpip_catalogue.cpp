// Times the catalogue of a phone with many files over PTP/IP: Zelk's gphoto
// camera from the session request to "catalogue complete" and the session's
// end, against `gphoto2 -L` (which opens the same session, lists every
// folder and reads every file's info, the same operations on the wire, then
// ends the session) on the same test peer, at several catalogue sizes.
//
// Both pay fixed costs the other does not: gphoto2 starts a process and
// loads its drivers each time, Zelk's camera starts its threads. So each
// round also runs both against a peer with no files, and the ratio compares
// what each adds for the files: (Zelk at N - Zelk at 0) / (gphoto2 at N -
// gphoto2 at 0). The raw ratio is printed beside it. The contenders run in
// an order drawn afresh per round; ratios are per round, printed as median
// and range. The peer's own time is printed so it can be told apart.
//
// Usage: bench_ptpip_catalogue [rounds=5] [files...=2000 8000 16000 32000]

#include "imagecapture/gphoto/GPhotoCamera.h"

#include "../tests/imagecapture/ptpip_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace {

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

void waitFor(const std::function<bool()> &condition)
{
    QTimer tick;
    tick.start(2);
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

struct Spread {
    double median, low, high;
};

Spread spread(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.at(values.size() / 2), values.front(), values.back()};
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Zelk's catalogue of the peer, session request to the camera's end (its
// session closed, its threads joined); the seconds.
double zelk(const QString &portPath, int expected)
{
    auto waiter = std::make_shared<CatalogueWaiter>();
    QElapsedTimer timer;
    timer.start();
    auto camera = ic::gphoto::GPhotoCamera::create({QStringLiteral("peer"), QStringLiteral("iPhone"), {}},
                                                   {QStringLiteral("PTP/IP Camera"), portPath});
    camera->setDelegate(waiter);
    camera->requestOpenSession();
    waitFor([&] { return waiter->completes > 0 || waiter->failed; });
    const std::weak_ptr<ic::gphoto::GPhotoCamera> gone = camera;
    camera.reset();
    waitFor([&] { return gone.expired(); });
    const double seconds = timer.nsecsElapsed() / 1e9;
    PtpIpPeer::guardStandardInput();
    if (waiter->files != expected) {
        std::fprintf(stderr, "the catalogue had %d files, not %d\n", waiter->files.load(), expected);
        std::exit(1);
    }
    return seconds;
}

double reference(const QString &gphoto2, const QString &portPath)
{
    QProcess list;
    list.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    list.start(gphoto2, {QStringLiteral("--camera"), QStringLiteral("PTP/IP Camera"), QStringLiteral("--port"),
                         portPath, QStringLiteral("-L")});
    list.waitForFinished(-1);
    const double seconds = timer.nsecsElapsed() / 1e9;
    PtpIpPeer::guardStandardInput();
    if (list.exitCode() != 0) {
        std::fprintf(stderr, "gphoto2 -L failed: %s\n", list.readAllStandardError().constData());
        std::exit(1);
    }
    return seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = std::max(5, argc > 1 ? std::atoi(argv[1]) : 5);
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {2000, 8000, 16000, 32000};
    std::signal(SIGPIPE, SIG_IGN);
    // libgphoto2 reads and writes its settings below HOME.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());

    const QString gphoto2 = QStandardPaths::findExecutable(QStringLiteral("gphoto2"));
    if (gphoto2.isEmpty()) {
        std::printf("ptpip catalogue: gphoto2 is not installed, no reference to compare with\n");
        return 0;
    }
    std::printf("ptpip catalogue: %d rounds per size, contenders in an order drawn per round; load average %s\n",
                rounds, qPrintable(loadAverage()));
    std::mt19937 random(std::random_device{}());

    for (const int fileCount : sizes) {
        PtpIpPeer peer;
        peer.addManyFiles(fileCount);
        PtpIpPeer empty;
        if (!peer.start() || !empty.start())
            return std::fprintf(stderr, "peer: %s\n", peer.errorString().c_str()), 1;
        const QString portPath = QString::fromStdString(peer.portPath());
        const QString emptyPath = QString::fromStdString(empty.portPath());

        QList<double> zelkTimes, listTimes, rawRatios, netRatios;
        for (int round = 0; round < rounds; ++round) {
            double z = 0, l = 0, z0 = 0, l0 = 0;
            std::vector<std::function<void()>> runs{
                [&] { z = zelk(portPath, fileCount); },
                [&] { l = reference(gphoto2, portPath); },
                [&] { z0 = zelk(emptyPath, 0); },
                [&] { l0 = reference(gphoto2, emptyPath); },
            };
            std::shuffle(runs.begin(), runs.end(), random);
            for (const auto &run : runs)
                run();
            zelkTimes.append(z);
            listTimes.append(l);
            rawRatios.append(z / l);
            netRatios.append((z - z0) / (l - l0));
        }
        const Spread z = spread(zelkTimes), l = spread(listTimes), raw = spread(rawRatios), net = spread(netRatios);
        std::printf("  %5d files: zelk %.3f s (%.3f-%.3f), gphoto2 -L %.3f s (%.3f-%.3f), peer busy %.3f s in all\n",
                    fileCount, z.median, z.low, z.high, l.median, l.low, l.high, peer.busyTime().count() / 1e9);
        std::printf("               ratio Zelk / gphoto2 -L for the files (fixed costs off) %.2f (%.2f-%.2f); "
                    "raw %.2f (%.2f-%.2f); goal <= 1.00\n",
                    net.median, net.low, net.high, raw.median, raw.low, raw.high);
        std::fflush(stdout);
    }
    std::printf("  load average at end: %s\n", qPrintable(loadAverage()));
    return 0;
}
