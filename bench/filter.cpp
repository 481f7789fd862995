// The browser's list for 100,000 files, per sort mode: the time of a whole
// filter-and-sort run against, as its floor in the same round, a bare stable
// sort of the same files' keys built beforehand. Several rounds, the run and
// the floor taking turns to go first; prints the median ratio and its range.
// Runs in the C locale, en_US.UTF-8 and de_DE.UTF-8, each in a process of its
// own started with that locale, since the name order follows the locale.

#include "browser/LibraryList.h"

#include "core/LibraryFilter.h"
#include "core/MediaItem.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <numeric>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr int kRounds = 7;
constexpr int kRunsPerRound = 5;
const char *const kLocales[] = {"C", "en_US.UTF-8", "de_DE.UTF-8"};
const char *const kChildVariable = "ZELK_BENCH_FILTER_LOCALE";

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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median time of a few runs; prepare runs before each, off the clock.
template<typename F, typename P>
double medianMSecs(F &&run, P &&prepare)
{
    std::vector<double> times;
    for (int i = 0; i < kRunsPerRound; ++i) {
        prepare();
        const double start = threadMSecs();
        run();
        times.push_back(threadMSecs() - start);
    }
    return median(std::move(times));
}

struct Ratios {
    double run = 0;   // median of the rounds' run times
    double floor = 0; // median of the rounds' floor times
    double median = 0, low = 0, high = 0;
};

// Rounds of run and floor, each round's ratio from the medians of its runs.
template<typename R, typename F, typename P>
Ratios rounds(R &&run, F &&floor, P &&prepareFloor)
{
    std::vector<double> runs, floors, ratios;
    for (int round = 0; round < kRounds; ++round) {
        double r = 0;
        double f = 0;
        if (round % 2 == 0) {
            r = medianMSecs(run, [] {});
            f = medianMSecs(floor, prepareFloor);
        } else {
            f = medianMSecs(floor, prepareFloor);
            r = medianMSecs(run, [] {});
        }
        runs.push_back(r);
        floors.push_back(f);
        ratios.push_back(r / f);
    }
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    return {median(runs), median(floors), median(ratios), *low, *high};
}

// One locale, the one this process was started in.
int runHere(const QStringList &only)
{
    using namespace LibraryListDetail;
    // glibc's own locale data is not what sorts (Qt and ICU do), but a
    // missing one means the machine is not set up as the figures assume.
    if (!std::setlocale(LC_ALL, ""))
        std::printf("warning: the C library has no locale %s; run scripts/setup.sh\n",
                    qPrintable(qEnvironmentVariable("LC_ALL")));
    // Figures print with a decimal point in every locale, for the parent to read.
    std::setlocale(LC_NUMERIC, "C");

    const QList<MediaItem> items = makeItems();
    const QDateTime now = QDateTime::currentDateTime();
    std::printf("locale %s (%s): %d files, thread CPU time, %d rounds of %d runs\n",
                qPrintable(qEnvironmentVariable("LC_ALL")), qPrintable(QLocale().name()), kItems, kRounds,
                kRunsPerRound);
    std::printf("  %-10s %9s %9s %7s %15s\n", "sort", "run ms", "floor ms", "ratio", "range");

    double worst = 0;
    for (SortMode mode : allCases<SortMode>()) {
        if (!only.isEmpty() && !only.contains(rawValue(mode)))
            continue;
        LibraryFilter filter;
        filter.sortMode = mode;
        qsizetype shown = 0;
        const auto run = [&] { shown = filterLibrary(items, filter, now).size(); };

        // The same files' keys, built before the clock starts.
        std::vector<int> all(size_t(items.size()));
        std::iota(all.begin(), all.end(), 0);
        Ratios ratios;
        if (mode == SortMode::nameAsc) {
            const NameOrder order;
            NameOrder::Keys keys;
            order.buildKeys(all, items, keys);
            std::vector<int> positions;
            ratios = rounds(run, [&] { NameOrder::sortByKeys(positions, keys); }, [&] { positions = all; });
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
            ratios = rounds(run, [&] { sortEntries(entries, descending); }, [&] { entries = keys; });
        }
        worst = std::max(worst, ratios.median);
        std::printf("  %-10s %9.2f %9.2f %7.2f %7.2f-%-7.2f (%lld shown)\n", qPrintable(rawValue(mode)), ratios.run,
                    ratios.floor, ratios.median, ratios.low, ratios.high, static_cast<long long>(shown));
    }
    std::printf("  worst median ratio %.2f\n", worst);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        QCoreApplication app(argc, argv);
        return runHere(app.arguments().mid(1));
    }
    QCoreApplication app(argc, argv);
    // An argument limits the run to the sort modes it names.
    const QStringList arguments = app.arguments().mid(1);
    const QRegularExpression worstLine(QStringLiteral("worst median ratio ([0-9.]+)"));
    double worst = 0;
    bool failed = false;
    for (const char *locale : kLocales) {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(locale));
        environment.insert(QStringLiteral("LANG"), QString::fromLatin1(locale));
        environment.remove(QStringLiteral("LANGUAGE"));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(app.applicationFilePath(), arguments);
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::printf("locale %s: the run failed\n", locale);
            failed = true;
            continue;
        }
        const QByteArray output = child.readAllStandardOutput();
        std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
        const QRegularExpressionMatch match = worstLine.match(QString::fromUtf8(output));
        if (match.hasMatch())
            worst = std::max(worst, match.captured(1).toDouble());
    }
    std::printf("worst ratio over the locales %.2f (goal <= 2)\n", worst);
    return failed ? 1 : 0;
}
