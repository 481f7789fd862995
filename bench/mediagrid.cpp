// The media grid over 100,000 files, against a QListView in icon mode over
// the same files with the same pictures decoded beforehand, in the same
// window size:
// - a wheel scroll while thumbnails arrive as the library publishes them
//   (every 0.3 s, all that arrived since the last step for the tiles that
//   asked, each its own notification, as MediaLibrary::flushPending does):
//   the worst paint, the paints over 8 ms (one frame's budget at 120 Hz) and
//   the longest the main thread was busy with one event, in rounds with the
//   two views in an order drawn per round, each figure's median and range;
// - the median time of a full frame standing still, and of a frame after a
//   scroll by one row, with every thumbnail held.
// Prints the ratios, and how many widgets each view holds.

#include "browser/MediaGrid.h"
#include "browser/MediaGridSource.h"
#include "browser/MediaTile.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <random>
#include <ctime>
#include <functional>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr int kPictures = 64;
constexpr int kFrames = 60;
constexpr QSize kViewSize(1000, 700);
constexpr int kRounds = 5;
constexpr int kScrollMSecs = 5000;
constexpr int kWheelEveryMSecs = 40; // a wheel turned briskly: 25 notches a second
constexpr int kArrivalEveryMSecs = 300;
constexpr double kBudgetMSecs = 8;

QByteArray picture(int index)
{
    QImage image(160, 120, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 120);
    sky.setColorAt(0, QColor::fromHsv(index * 37 % 360, 90, 250));
    sky.setColorAt(1, QColor::fromHsv(index * 53 % 360, 160, 180));
    p.fillRect(image.rect(), sky);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

struct Files {
    QList<MediaItem> items;
    QList<QByteArray> pictures;
    Files()
    {
        for (int i = 0; i < kPictures; ++i)
            pictures.append(picture(i));
        items.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            MediaItem item;
            item.kind = i % 9 == 4 ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo;
            item.filename = QStringLiteral("IMG_%1.HEIC").arg(i, 6, 10, QChar(u'0'));
            item.sizeBytes = 1'000'000 + i * 17;
            item.id = item.filename + u'_' + QString::number(item.sizeBytes) + QStringLiteral("_0.0");
            items.append(item);
        }
    }
    // Distinct bytes per file, as a device sends them: each tile decodes its own.
    QByteArray bytesOf(qsizetype index) const
    {
        QByteArray bytes = pictures[index % kPictures];
        bytes.detach();
        return bytes;
    }
};

class Source : public MediaGridSource {
public:
    explicit Source(const Files &files) : m_files(files)
    {
        for (qsizetype i = 0; i < files.items.size(); ++i)
            m_index.insert(files.items[i].id, i);
        holdAll();
    }
    // Every file's thumbnail held, as after the whole catalogue arrived.
    void holdAll()
    {
        m_requests.clear();
        for (qsizetype i = 0; i < m_files.items.size(); ++i)
            m_thumbnails.insert(m_files.items[i].id, m_files.bytesOf(i));
    }
    // No thumbnail held yet: each comes when a tile asks and a step delivers it.
    void holdNone()
    {
        m_thumbnails.clear();
        m_requests.clear();
    }
    // One step of the library: every request answered since the last step
    // is published, one thumbnailCache notification per entry.
    int deliverStep(const std::function<void()> &notify)
    {
        int delivered = 0;
        while (!m_requests.isEmpty()) {
            const QString id = m_requests.takeLast();
            if (m_thumbnails.contains(id))
                continue;
            m_thumbnails.insert(id, m_files.bytesOf(m_index.value(id)));
            notify();
            ++delivered;
        }
        return delivered;
    }
    qsizetype itemCount() const override { return m_files.items.size(); }
    const MediaItem &itemAt(qsizetype index) const override { return m_files.items[index]; }
    QByteArray thumbnailData(const QString &id) const override { return m_thumbnails.value(id); }
    void requestThumbnail(const QString &id) override { m_requests.append(id); }
    const QSet<QString> &selectedIDs() const override { return m_selected; }
    void setSelectedIDs(QSet<QString> ids) override { m_selected = std::move(ids); }
    std::optional<qint64> lastSelectedIndex() const override { return m_anchor; }
    void setLastSelectedIndex(std::optional<qint64> index) override { m_anchor = index; }
    const QHash<QString, QRectF> &tileFrames() const override { return m_frames; }
    void setTileFrames(QHash<QString, QRectF> frames) override { m_frames = std::move(frames); }
    const std::optional<QPointF> &dragStart() const override { return m_start; }
    void setDragStart(std::optional<QPointF> p) override { m_start = p; }
    const std::optional<QPointF> &dragCurrent() const override { return m_current; }
    void setDragCurrent(std::optional<QPointF> p) override { m_current = p; }
    const QSet<QString> &dragBaseSelection() const override { return m_base; }
    void setDragBaseSelection(QSet<QString> ids) override { m_base = std::move(ids); }
    const QDateTime &lastDragUpdate() const override { return m_last; }
    void setLastDragUpdate(QDateTime when) override { m_last = std::move(when); }

    QSet<QString> m_selected;

private:
    const Files &m_files;
    QHash<QString, qsizetype> m_index;
    QHash<QString, QByteArray> m_thumbnails;
    QList<QString> m_requests;
    std::optional<qint64> m_anchor;
    QHash<QString, QRectF> m_frames;
    std::optional<QPointF> m_start, m_current;
    QSet<QString> m_base;
    QDateTime m_last;
};

// The peer: a stock icon-mode list whose pictures are decoded up front.
class Model : public QAbstractListModel {
public:
    explicit Model(const Files &files) : m_files(files)
    {
        for (const QByteArray &bytes : files.pictures)
            m_pixmaps.append(QPixmap::fromImage(QImage::fromData(bytes).scaled(130, 130, Qt::KeepAspectRatioByExpanding,
                                                                              Qt::SmoothTransformation)
                                                    .copy(15, 0, 130, 130)));
    }
    int rowCount(const QModelIndex &) const override { return int(m_files.items.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::DisplayRole)
            return m_files.items[index.row()].filename;
        if (role == Qt::DecorationRole)
            return m_pixmaps[index.row() % kPictures];
        return {};
    }

private:
    const Files &m_files;
    QList<QPixmap> m_pixmaps;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// CPU time of this thread: on a shared machine the wall clock also counts
// the time other programs had the core.
double threadMSecs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Times the events the main thread handles: the paints of one widget, and
// the longest of any event (the outermost only, so nested ones count once).
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    QWidget *watched = nullptr;
    std::vector<double> paints;    // wall clock
    std::vector<double> paintsCpu; // this thread's CPU time
    double longestEvent = 0;
    double longestEventCpu = 0;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_depth > 0) {
            ++m_depth;
            const bool result = timedNotify(receiver, event);
            --m_depth;
            return result;
        }
        ++m_depth;
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadMSecs();
        const bool result = timedNotify(receiver, event);
        longestEvent = std::max(longestEvent, timer.nsecsElapsed() / 1e6);
        longestEventCpu = std::max(longestEventCpu, threadMSecs() - cpuStart);
        --m_depth;
        return result;
    }

private:
    bool timedNotify(QObject *receiver, QEvent *event)
    {
        if (event->type() != QEvent::Paint || receiver != watched)
            return QApplication::notify(receiver, event);
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadMSecs();
        const bool result = QApplication::notify(receiver, event);
        paints.push_back(timer.nsecsElapsed() / 1e6);
        paintsCpu.push_back(threadMSecs() - cpuStart);
        return result;
    }

    int m_depth = 0;
};

TimedApplication *timedApp()
{
    return static_cast<TimedApplication *>(QCoreApplication::instance());
}

struct ScrollFigures {
    double worstPaintCpu = 0;
    int overBudgetCpu = 0;
    double worstPaint = 0;
    int overBudget = 0;
    int paints = 0;
    double medianPaint = 0;
    double longestEvent = 0;
    double longestEventCpu = 0;
};

// Wheel notches downwards from the middle of the list for a while, events
// handled as they come; arrive runs every 0.3 s if given.
ScrollFigures wheelScroll(QAbstractScrollArea &view, const std::function<void()> &arrive)
{
    view.resize(kViewSize);
    view.show();
    QScrollBar *bar = view.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    // Settled first: a list view lays out its items on a timer after it is shown.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    view.viewport()->repaint();

    TimedApplication *app = timedApp();
    app->watched = view.viewport();
    app->paints.clear();
    app->paintsCpu.clear();
    app->longestEvent = 0;
    app->longestEventCpu = 0;

    QTimer arrivals;
    arrivals.setTimerType(Qt::PreciseTimer);
    arrivals.setInterval(kArrivalEveryMSecs);
    if (arrive) {
        QObject::connect(&arrivals, &QTimer::timeout, arrive);
        arrivals.start();
    }
    QElapsedTimer clock;
    clock.start();
    qint64 nextWheel = 0;
    const QPointF at(kViewSize.width() / 2.0, kViewSize.height() / 2.0);
    while (clock.elapsed() < kScrollMSecs) {
        if (clock.elapsed() >= nextWheel) {
            nextWheel += kWheelEveryMSecs;
            QWheelEvent wheel(at, view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(view.viewport(), &wheel);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        QThread::usleep(500);
    }
    arrivals.stop();
    // Whatever was still on its way is handled off the clock.
    QCoreApplication::processEvents();
    app->watched = nullptr;

    ScrollFigures figures;
    figures.paints = int(app->paints.size());
    for (double paint : app->paints) {
        figures.worstPaint = std::max(figures.worstPaint, paint);
        figures.overBudget += paint > kBudgetMSecs ? 1 : 0;
    }
    for (double paint : app->paintsCpu) {
        figures.worstPaintCpu = std::max(figures.worstPaintCpu, paint);
        figures.overBudgetCpu += paint > kBudgetMSecs ? 1 : 0;
    }
    figures.medianPaint = app->paints.empty() ? 0 : median(app->paints);
    figures.longestEvent = app->longestEvent;
    figures.longestEventCpu = app->longestEventCpu;
    view.hide();
    return figures;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

struct Spread {
    double median, low, high;
};

Spread spread(std::vector<double> values)
{
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return {median(values), *low, *high};
}


struct Figures {
    double still;
    double scrolled;
};

// Full frames of view: standing still, then after each one-row step.
Figures measure(QAbstractScrollArea &view, int rowStep)
{
    view.resize(kViewSize);
    view.show();
    QCoreApplication::processEvents();
    view.viewport()->repaint();
    std::vector<double> still;
    for (int i = 0; i < kFrames; ++i) {
        QElapsedTimer timer;
        timer.start();
        view.viewport()->repaint();
        still.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::vector<double> scrolled;
    QScrollBar *bar = view.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    view.viewport()->repaint();
    for (int i = 0; i < kFrames; ++i) {
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + rowStep);
        view.viewport()->repaint();
        scrolled.push_back(timer.nsecsElapsed() / 1e6);
    }
    return {median(still), median(scrolled)};
}

} // namespace

int main(int argc, char *argv[])
{
    TimedApplication app(argc, argv);
    const Files files;

    Source source(files);
    for (int i = 0; i < 30; i += 3) // a few tiles with the selection mark
        source.m_selected.insert(files.items[kItems / 2 + i].id);
    MediaGrid grid(source);
    const int gridRow = int(MediaTile::size().height() + MediaGrid::kSpacing);

    Model model(files);
    QListView list;
    list.setViewMode(QListView::IconMode);
    list.setUniformItemSizes(true);
    list.setIconSize(QSize(130, 130));
    list.setGridSize(QSize(146, gridRow));
    list.setMovement(QListView::Static);
    list.setResizeMode(QListView::Adjust);
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setModel(&model);

    // The scroll with arrivals, the two views in an order drawn per round.
    std::mt19937 random(std::random_device{}());
    int largestStep = 0;
    std::vector<double> longestCpu, peerLongestCpu;
    std::vector<double> worst, over, worstCpu, overCpu, longest, medianPaints, peerWorst, peerWorstCpu, peerLongest,
        worstRatio;
    int paints = 0;
    for (int round = 0; round < kRounds; ++round) {
        ScrollFigures ours;
        ScrollFigures peer;
        const auto runOurs = [&] {
            source.holdNone();
            grid.itemsChanged(); // nothing held any more: the tiles ask again
            ours = wheelScroll(grid, [&] {
                largestStep = std::max(largestStep, source.deliverStep([&] { grid.thumbnailsChanged(); }));
            });
        };
        const auto runPeer = [&] { peer = wheelScroll(list, {}); };
        if (std::bernoulli_distribution(0.5)(random)) {
            runOurs();
            runPeer();
        } else {
            runPeer();
            runOurs();
        }
        worst.push_back(ours.worstPaint);
        over.push_back(ours.overBudget);
        worstCpu.push_back(ours.worstPaintCpu);
        overCpu.push_back(ours.overBudgetCpu);
        peerWorstCpu.push_back(peer.worstPaintCpu);
        longest.push_back(ours.longestEvent);
        longestCpu.push_back(ours.longestEventCpu);
        peerLongestCpu.push_back(peer.longestEventCpu);
        medianPaints.push_back(ours.medianPaint);
        peerWorst.push_back(peer.worstPaint);
        peerLongest.push_back(peer.longestEvent);
        worstRatio.push_back(ours.worstPaint / peer.worstPaint);
        paints += ours.paints;
    }
    source.holdAll();

    grid.resize(kViewSize);
    const Figures still = measure(grid, gridRow);
    const qsizetype gridWidgets = grid.findChildren<QWidget *>().size();
    grid.hide();
    const Figures peerStill = measure(list, gridRow);
    list.hide();

    const auto line = [](const char *what, const Spread &s, const char *unit) {
        std::printf("  %-34s %8.2f %s  (%.2f-%.2f)\n", what, s.median, unit, s.low, s.high);
    };
    std::printf("files: %d, view %dx%d; load average %s (wall-clock figures include time other programs had the "
                "core; the CPU-time figures do not)\n",
                kItems, kViewSize.width(), kViewSize.height(), qPrintable(loadAverage()));
    std::printf("wheel scroll of %d s with arrivals (all pending every %d ms, up to %d in one step), %d rounds, "
                "median (range):\n",
                kScrollMSecs / 1000, kArrivalEveryMSecs, largestStep, kRounds);
    line("grid worst paint", spread(worst), "ms");
    line("grid paints over 8 ms", spread(over), "  ");
    line("grid worst paint, CPU time", spread(worstCpu), "ms");
    line("grid paints over 8 ms of CPU time", spread(overCpu), "  ");
    line("grid median paint", spread(medianPaints), "ms");
    line("grid longest main-thread event", spread(longest), "ms");
    line("grid longest main-thread event, CPU", spread(longestCpu), "ms");
    line("QListView worst paint", spread(peerWorst), "ms");
    line("QListView worst paint, CPU time", spread(peerWorstCpu), "ms");
    line("QListView longest main-thread event", spread(peerLongest), "ms");
    line("QListView longest event, CPU time", spread(peerLongestCpu), "ms");
    line("ratio grid worst / QListView worst", spread(worstRatio), "  ");
    std::printf("  ratio grid worst paint / 8 ms budget %.2f, in CPU time %.2f (goal <= 1); %d paints in all\n",
                spread(worst).median / kBudgetMSecs, spread(worstCpu).median / kBudgetMSecs, paints);
    std::printf("full frames, every thumbnail held, median of %d:\n", kFrames);
    std::printf("  still frame:   grid %.2f ms, QListView %.2f ms, ratio %.2f\n", still.still, peerStill.still,
                still.still / peerStill.still);
    std::printf("  one-row step:  grid %.2f ms, QListView %.2f ms, ratio %.2f\n", still.scrolled,
                peerStill.scrolled, still.scrolled / peerStill.scrolled);
    std::printf("widgets in the grid: %lld; decoded thumbnails kept: %lld\n", qlonglong(gridWidgets),
                qlonglong(grid.imageCache().size()));
    return 0;
}
