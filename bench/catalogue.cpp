// Loads a catalogue of 100,000 files, reported in batches of 500 through the
// simulated service, and compares the time from the first batch to the end of
// loading with a floor measured in the same run: building the same MediaItem
// records and their id texts into a vector and a hash map, nothing else.
// Library and floor rounds alternate in an order drawn per round; the ratio
// is taken per round and printed as median and range.
// A second run paces the batches the way a slow device sends them, to show
// that `items` changes once per 0.3 s step, not once per batch.
// The memory figure counts the device side too, as the libgphoto2 camera
// holds it per file: its file object, its path map and its delivery list.

#include "core/MediaItem.h"
#include "core/MediaLibrary.h"

#include "imagecapture/CatalogueDelivery.h"
#include "imagecapture/SerialQueue.h"
#include "imagecapture/gphoto/GPhotoCamera.h"
#include "imagecapture/sim/SimService.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTimer>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int FileCount = 100'000;
constexpr int BatchSize = 500;
constexpr int Repeats = 5;

long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

size_t heapInUse()
{
    // Large blocks are mapped on their own and counted apart.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

ic::CameraItemList makeFiles(ic::sim::SimCamera &camera)
{
    std::vector<std::shared_ptr<ic::CameraFolder>> folders;
    const auto dcim = camera.makeFolder(QStringLiteral("DCIM"));
    for (int i = 0; i < FileCount / 1000; ++i)
        folders.push_back(camera.makeFolder(QStringLiteral("DCIM/%1APPLE").arg(100 + i), dcim));

    ic::CameraItemList files;
    files.reserve(FileCount);
    for (int i = 0; i < FileCount; ++i) {
        ic::sim::FileSpec spec;
        const bool video = i % 10 == 0;
        spec.name = QStringLiteral("IMG_%1.%2").arg(i, 6, 10, QLatin1Char('0')).arg(video ? "MOV" : "HEIC");
        spec.uti = video ? QStringLiteral("com.apple.quicktime-movie") : QStringLiteral("public.heic");
        spec.size = 1'000'000 + qint64(i) * 37;
        spec.creationDate = QDateTime::fromMSecsSinceEpoch(1'500'000'000'000LL + qint64(i) * 61'123, Qt::UTC);
        spec.parent = folders[i / 1000];
        spec.content = QByteArray();
        files.push_back(camera.makeFile(spec));
    }
    return files;
}

// The same records and ids as the library builds, into a vector and a hash map.
struct Floor {
    std::vector<MediaItem> items;
    QHash<QString, std::shared_ptr<ic::CameraFile>> files;
};

void buildFloor(const ic::CameraItemList &items, Floor &floor)
{
    for (const auto &item : items) {
        auto file = std::static_pointer_cast<ic::CameraFile>(item);
        MediaItem record;
        record.id = MediaLibrary::itemID(*file);
        record.filename = file->name().value_or(QStringLiteral("ohne_namen"));
        record.kind = MediaLibrary::isVideo(*file) ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo;
        record.sizeBytes = file->fileSize();
        record.creationDate = file->creationDate();
        if (const auto folder = file->parentFolder())
            record.album = folder->name().value_or(QString()).remove(QStringLiteral("DCIM/"));
        floor.files.insert(record.id, std::move(file));
        floor.items.push_back(std::move(record));
    }
}

// What the libgphoto2 camera holds for a catalogue of this size: a file
// object per file with its facts, a folder object per folder, the path map
// over both, and the delivery list.
struct DeviceSide {
    ic::SerialQueue queue{QStringLiteral("bench-delivery")};
    ic::CatalogueDelivery delivery{queue};
    QHash<QString, std::shared_ptr<ic::CameraItem>> byPath;
};

void buildDeviceSide(DeviceSide &side)
{
    const QString storage = QStringLiteral("/store_00010001");
    auto dcim = std::make_shared<ic::gphoto::GPhotoFolder>(storage + QStringLiteral("/DCIM"), nullptr);
    side.byPath.insert(dcim->path(), dcim);
    ic::CameraItemList items{dcim};
    std::shared_ptr<ic::gphoto::GPhotoFolder> folder;
    for (int i = 0; i < FileCount; ++i) {
        if (i % 1000 == 0) {
            folder = std::make_shared<ic::gphoto::GPhotoFolder>(
                dcim->path() + QStringLiteral("/%1APPLE").arg(100 + i / 1000), dcim);
            side.byPath.insert(folder->path(), folder);
            items.push_back(folder);
        }
        ic::gphoto::FileFacts facts;
        facts.folderPath = folder->path();
        const bool video = i % 10 == 0;
        facts.name = QStringLiteral("IMG_%1.%2").arg(i, 6, 10, QLatin1Char('0')).arg(video ? "MOV" : "HEIC");
        facts.uti = video ? QStringLiteral("com.apple.quicktime-movie") : QStringLiteral("public.heic");
        facts.size = 1'000'000 + qint64(i) * 37;
        facts.creationDate = QDateTime::fromMSecsSinceEpoch(1'500'000'000'000LL + qint64(i) * 61'123, Qt::UTC);
        auto file = std::make_shared<ic::gphoto::GPhotoFile>(std::weak_ptr<ic::gphoto::GPhotoCamera>(),
                                                             std::move(facts), folder);
        side.byPath.insert(file->path(), file);
        items.push_back(std::move(file));
        if (items.size() == BatchSize) {
            side.delivery.add(items, nullptr);
            items.clear();
        }
    }
    side.delivery.add(items, nullptr);
    side.queue.finish(); // the notifications ran (no delegate) and let their lists go
}

struct LoadFigures {
    double ms = 0;
    int itemsNotifications = 0;
    qint64 items = 0;
};

bool noFlushTask()
{
    return QCoreApplication::instance()
        ->findChildren<QTimer *>(QStringLiteral("MediaLibrary.flushTask"), Qt::FindDirectChildrenOnly)
        .isEmpty();
}

void settle()
{
    // Lets the armed flush run out, so that its notification (if any) is counted.
    QElapsedTimer timer;
    timer.start();
    while (!noFlushTask() && timer.elapsed() < 2000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// Binds a fresh library to a fresh camera, reports the files in batches (one
// every `pace`), then the complete catalogue, and waits until loading ends.
LoadFigures load(ic::sim::SimService &service, const ic::CameraItemList &files, std::chrono::microseconds pace,
                 std::shared_ptr<MediaLibrary> *keep = nullptr)
{
    auto camera = service.addCamera();
    auto library = MediaLibrary::create();
    library->setDevice(camera);
    camera->setDelegate(std::weak_ptr<ic::CameraDeviceDelegate>(library));
    library->beginLoading();
    service.waitForIdle();

    LoadFigures figures;
    QObject::connect(library.get(), &MediaLibrary::itemsChanged, [&figures] { ++figures.itemsNotifications; });

    QElapsedTimer timer;
    timer.start();
    std::thread producer([&] {
        for (int at = 0; at < FileCount; at += BatchSize) {
            camera->addItems(ic::CameraItemList(files.begin() + at, files.begin() + at + BatchSize));
            if (pace.count() > 0)
                std::this_thread::sleep_for(pace);
        }
        camera->completeCatalogue();
    });
    while (library->isLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    figures.ms = timer.nsecsElapsed() / 1e6;
    producer.join();
    settle();
    figures.items = library->items().size();
    if (keep)
        *keep = library;
    service.waitForIdle();
    return figures;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    ic::sim::SimService service;
    auto source = service.addCamera();
    const ic::CameraItemList files = makeFiles(*source);

    // Memory: the library's first load, measured before anything else reuses freed memory.
    const long rssBefore = residentKiB();
    const size_t heapBefore = heapInUse();
    std::shared_ptr<MediaLibrary> kept;
    LoadFigures first = load(service, files, {}, &kept);
    const long rssAfter = residentKiB();
    const size_t heapLibrary = heapInUse() - heapBefore;
    kept.reset();
    service.waitForIdle();
    size_t heapDevice = 0;
    {
        const size_t before = heapInUse();
        DeviceSide side;
        buildDeviceSide(side);
        heapDevice = heapInUse() - before;
    }

    size_t heapFloor = 0;
    {
        const size_t before = heapInUse();
        Floor floor;
        buildFloor(files, floor);
        heapFloor = heapInUse() - before;
        }

    // The first load above only measured memory; the timed rounds alternate.
    std::vector<double> libraryMs, floorMs, ratios;
    int itemsNotifications = first.itemsNotifications;
    bool complete = first.items == FileCount;
    std::mt19937 random(std::random_device{}());
    for (int r = 0; r < Repeats; ++r) {
        double libraryRound = 0, floorRound = 0;
        const auto timeLibrary = [&] {
            const LoadFigures figures = load(service, files, {});
            libraryRound = figures.ms;
            itemsNotifications = std::max(itemsNotifications, figures.itemsNotifications);
            complete = complete && figures.items == FileCount;
        };
        const auto timeFloor = [&] {
            QElapsedTimer timer;
            timer.start();
            Floor floor;
            buildFloor(files, floor);
            floorRound = timer.nsecsElapsed() / 1e6;
        };
        if (std::bernoulli_distribution(0.5)(random)) {
            timeLibrary();
            timeFloor();
        } else {
            timeFloor();
            timeLibrary();
        }
        libraryMs.push_back(libraryRound);
        floorMs.push_back(floorRound);
        ratios.push_back(libraryRound / floorRound);
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto low = [](const std::vector<double> &values) { return *std::min_element(values.begin(), values.end()); };
    const auto high = [](const std::vector<double> &values) { return *std::max_element(values.begin(), values.end()); };

    // Paced: one batch every 5 ms, as a device that takes about a second.
    const LoadFigures paced = load(service, files, std::chrono::microseconds(5000));
    const int steps = int(paced.ms / 300.0) + 1;

    std::printf("catalogue: %d files in batches of %d through the simulated service, %d interleaved rounds, "
                "median (range)\n",
                FileCount, BatchSize, Repeats);
    std::printf("  library, first batch to end of loading: %9.1f ms (%.1f-%.1f)\n", median(libraryMs), low(libraryMs),
                high(libraryMs));
    std::printf("  floor, records and ids into vector+hash: %9.1f ms (%.1f-%.1f)\n", median(floorMs), low(floorMs),
                high(floorMs));
    std::printf("  ratio library / floor, per round:        %9.2f   (%.2f-%.2f; goal <= 3)\n", median(ratios),
                low(ratios), high(ratios));
    std::printf("  items notifications, unpaced load:       %9d   (%d batches)\n", itemsNotifications,
                FileCount / BatchSize);
    std::printf("  paced load (5 ms per batch): %.1f ms, %d items notifications for %d batches, %d 0.3 s steps\n",
                paced.ms, paced.itemsNotifications, FileCount / BatchSize, steps);
    std::printf("  ratio items notifications / 0.3 s steps: %9.2f   (goal <= 1)\n",
                double(paced.itemsNotifications) / steps);
    std::printf("  resident memory per file (VmRSS):        %9.0f bytes\n",
                (rssAfter - rssBefore) * 1024.0 / FileCount);
    std::printf("  heap per file, library / floor:          %9.0f / %.0f bytes, ratio %.2f\n",
                double(heapLibrary) / FileCount, double(heapFloor) / FileCount, double(heapLibrary) / double(heapFloor));
    std::printf("  heap per file, device side (libgphoto2 camera: file objects, path map, delivery list): %.0f bytes\n",
                double(heapDevice) / FileCount);
    std::printf("  heap per file, library + device side / floor: %.0f / %.0f bytes, ratio %.2f\n",
                double(heapLibrary + heapDevice) / FileCount, double(heapFloor) / FileCount,
                double(heapLibrary + heapDevice) / double(heapFloor));
    std::printf("  all items published: %s\n", complete && paced.items == FileCount ? "yes" : "NO");
    return 0;
}
