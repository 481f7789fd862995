// The browser's list for 100,000 files, per sort mode: the median time of a
// whole filter-and-sort run against, as its floor in the same run, a bare
// stable sort of the same files' keys built beforehand. Prints each ratio.

#include "browser/LibraryList.h"

#include "core/LibraryFilter.h"
#include "core/MediaItem.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr int kRuns = 15;

QList<MediaItem> makeItems()
{
    QRandomGenerator random(20240611);
    // 2010; the catalogue keeps its dates as UTC instants.
    const QDateTime base = QDateTime::fromSecsSinceEpoch(1262304000, Qt::UTC);
    const char *const stems[] = {"IMG_", "img_", "IMG_E", "DSC", "Screenshot ", "Foto Müller ", "vid_", "Ärger "};
    const char *const photoEnds[] = {".JPG", ".HEIC", ".jpg", ".PNG"};
    const char *const videoEnds[] = {".MOV", ".mp4"};
    QList<MediaItem> items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
        MediaItem item;
        item.kind = random.bounded(5) == 0 ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo;
        const bool video = item.kind == MediaItem::MediaKind::video;
        item.filename = QString::fromUtf8(stems[random.bounded(8)]) + QString::number(random.bounded(10000)).rightJustified(4, u'0')
            + QString::fromLatin1(video ? videoEnds[random.bounded(2)] : photoEnds[random.bounded(4)]);
        item.sizeBytes = video ? random.bounded(2000000000) : 500000 + random.bounded(12000000);
        // Mostly in library order by date, as phones list them, with strays
        // and a few files without a date.
        if (random.bounded(50) != 0) {
            const qint64 seconds = qint64(i) * 4000 + random.bounded(3000) - (random.bounded(20) == 0 ? random.bounded(100000000) : 0);
            item.creationDate = base.addSecs(seconds);
        }
        item.id = item.filename + u'_' + QString::number(item.sizeBytes) + u'_' + QString::number(i);
        items.append(item);
    }
    return items;
}

// CPU time of this thread: on a shared machine the wall clock also counts
// the time other programs had the core.
double threadMSecs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// The median time of run; prepare runs before each, off the clock.
template<typename F, typename P>
double medianMSecs(F &&run, P &&prepare)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        prepare();
        const double start = threadMSecs();
        run();
        times.push_back(threadMSecs() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    using namespace LibraryListDetail;

    const QList<MediaItem> items = makeItems();
    const QDateTime now = QDateTime::currentDateTime();
    std::printf("%d files, median thread CPU time of %d runs, locale %s\n", kItems, kRuns, qPrintable(QLocale().name()));
    std::printf("%-10s %10s %10s %7s\n", "sort", "run ms", "floor ms", "ratio");

    double worst = 0;
    // An argument limits the run to the sort modes it names.
    const QStringList only = app.arguments().mid(1);
    for (SortMode mode : allCases<SortMode>()) {
        if (!only.isEmpty() && !only.contains(rawValue(mode)))
            continue;
        LibraryFilter filter;
        filter.sortMode = mode;
        qsizetype shown = 0;
        const double run = medianMSecs([&] { shown = filterLibrary(items, filter, now).size(); }, [] {});

        // The same files' keys, built before the clock starts.
        std::vector<int> all(size_t(items.size()));
        std::iota(all.begin(), all.end(), 0);
        double floor = 0;
        if (mode == SortMode::nameAsc) {
            const NameOrder order;
            NameOrder::Keys keys;
            order.buildKeys(all, items, keys);
            std::vector<int> positions;
            floor = medianMSecs([&] { NameOrder::sortByKeys(positions, keys); }, [&] { positions = all; });
        } else {
            const bool byDate = mode == SortMode::dateDesc || mode == SortMode::dateAsc;
            const bool descending = mode == SortMode::dateDesc || mode == SortMode::sizeDesc;
            std::vector<Entry> keys;
            for (int i : all) {
                const MediaItem &item = items.at(i);
                const qint64 undated = descending ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
                const bool dated = item.creationDate && item.creationDate->isValid();
                keys.push_back({byDate ? (dated ? item.creationDate->toMSecsSinceEpoch() : undated) : item.sizeBytes, i});
            }
            std::vector<Entry> entries;
            floor = medianMSecs([&] { sortEntries(entries, descending); }, [&] { entries = keys; });
        }
        const double ratio = run / floor;
        worst = std::max(worst, ratio);
        std::printf("%-10s %10.2f %10.2f %7.2f   (%lld shown)\n", qPrintable(rawValue(mode)), run, floor, ratio,
                    static_cast<long long>(shown));
    }
    std::printf("worst ratio %.2f (goal <= 2)\n", worst);
    return 0;
}
