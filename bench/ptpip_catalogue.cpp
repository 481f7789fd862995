// Times the catalogue of a phone with many files over PTP/IP: Zelk's gphoto
// camera from the session request to "catalogue complete", against
// `gphoto2 -L` (which opens the same session, lists every folder and reads
// every file's info, the same operations on the wire) on the same test peer.
// The two run in rotated order each round; ratios are per round, printed as
// median and range. The peer's own time is printed so it can be told apart.
//
// Usage: bench_ptpip_catalogue [files=8000] [rounds=5]

#include "imagecapture/gphoto/GPhotoCamera.h"

#include "../tests/imagecapture/ptpip_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>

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

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int fileCount = argc > 1 ? std::atoi(argv[1]) : 8000;
    const int rounds = std::max(3, argc > 2 ? std::atoi(argv[2]) : 5);
    std::signal(SIGPIPE, SIG_IGN);
    // libgphoto2 reads and writes its settings below HOME.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());

    const QString gphoto2 = QStandardPaths::findExecutable(QStringLiteral("gphoto2"));
    if (gphoto2.isEmpty()) {
        std::printf("ptpip catalogue: gphoto2 is not installed, no reference to compare with\n");
        return 0;
    }

    PtpIpPeer peer;
    peer.addManyFiles(fileCount);
    if (!peer.start())
        return std::fprintf(stderr, "peer: %s\n", peer.errorString().c_str()), 1;
    const QString portPath = QString::fromStdString(peer.portPath());

    auto zelk = [&] {
        auto waiter = std::make_shared<CatalogueWaiter>();
        QElapsedTimer timer;
        timer.start();
        auto camera = ic::gphoto::GPhotoCamera::create({QStringLiteral("peer"), QStringLiteral("iPhone"), {}},
                                                       {QStringLiteral("PTP/IP Camera"), portPath});
        camera->setDelegate(waiter);
        camera->requestOpenSession();
        waitFor([&] { return waiter->completes > 0 || waiter->failed; });
        const double seconds = timer.nsecsElapsed() / 1e9;
        camera.reset(); // the session closes off the clock, as gphoto2's exit is on its own
        PtpIpPeer::guardStandardInput();
        if (waiter->files != fileCount) {
            std::fprintf(stderr, "the catalogue had %d files\n", waiter->files.load());
            std::exit(1);
        }
        return seconds;
    };
    auto reference = [&] {
        QProcess list;
        list.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer timer;
        timer.start();
        list.start(gphoto2, {QStringLiteral("--camera"), QStringLiteral("PTP/IP Camera"), QStringLiteral("--port"),
                             portPath, QStringLiteral("-L")});
        list.waitForFinished(-1);
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (list.exitCode() != 0) {
            std::fprintf(stderr, "gphoto2 -L failed: %s\n", list.readAllStandardError().constData());
            std::exit(1);
        }
        return seconds;
    };

    QList<double> zelkTimes, listTimes, ratios;
    for (int round = 0; round < rounds; ++round) {
        double z = 0, l = 0;
        if (round % 2 == 0) {
            z = zelk();
            l = reference();
        } else {
            l = reference();
            z = zelk();
        }
        zelkTimes.append(z);
        listTimes.append(l);
        ratios.append(z / l);
    }
    const Spread z = spread(zelkTimes), l = spread(listTimes), r = spread(ratios);
    std::printf("ptpip catalogue: %d files over PTP/IP, %d rounds in rotated order\n", fileCount, rounds);
    std::printf("  zelk (session request to catalogue complete)  median %.3f s  (%.3f .. %.3f)\n", z.median, z.low,
                z.high);
    std::printf("  gphoto2 -L (process start to exit)            median %.3f s  (%.3f .. %.3f)\n", l.median, l.low,
                l.high);
    std::printf("  peer busy, all runs                           %.3f s\n", peer.busyTime().count() / 1e9);
    std::printf("  ratio Zelk / gphoto2 -L                       median %.2f  (%.2f .. %.2f; goal <= 1.00)\n",
                r.median, r.low, r.high);
    return 0;
}
