/*
 * Keeps the media browser's state and keeps the filtered list in step with the library. Library
 * and engine signals, and most field writes, go through scheduleUpdate, which queues at most one
 * update per event-loop turn. That update rebuilds through refreshFiltered when the filter or item
 * count changed, or follows a removal-only step through followRemovals, then emits updated. Two
 * caches, the selected bytes keyed by library generation and the top-selection flag, are reset by
 * writes that change their inputs and refilled lazily by const readers. A single-shot timer flags
 * a load that has found nothing within the hint delay.
 */
#include "browser/BrowserState.h"

#include "core/ByteCount.h"
#include "core/MediaLibrary.h"
#include "core/Text.h"
#include "core/TransferEngine.h"

#include <qcoro/qcorotask.h>

#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// Function-local static, so setClock changes "now" for every BrowserState in the process.
std::function<QDateTime()> &nowSource()
{
    static std::function<QDateTime()> source = [] { return QDateTime::currentDateTime(); };
    return source;
}

std::chrono::milliseconds &hintDelay()
{
    // Ten seconds by default, the wait that loadingExceeded10s reports. Like the clock, it is
    // shared by all instances.
    static std::chrono::milliseconds delay{10000};
    return delay;
}

// Foundation's distant past: the start of year 1.
QDateTime distantPast()
{
    // Starts m_lastDragUpdate earlier than any clock reading.
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

// Parameters taken by value are copied into the coroutine frame, so the shared engine and the
// items stay alive across the co_await whatever happens to the caller.
QCoro::Task<> runTransfer(std::shared_ptr<TransferEngine> engine, QList<MediaItem> items, TransferOptions options)
{
    auto run = engine->start(std::move(items), std::move(options));
    co_await run;
}

} // namespace

BrowserState::BrowserState(std::shared_ptr<MediaLibrary> library, std::shared_ptr<TransferEngine> transfer,
                           QObject *parent)
    : QObject(parent)
    , m_library(std::move(library))
    , m_transfer(std::move(transfer))
    , m_lastDragUpdate(distantPast())
{
    // The defaults are taken now, as the browser comes into view.
    const QDateTime now = nowSource()();
    // The custom range defaults to the year ending now. Copying the filter into m_seenFilter keeps
    // the first update from taking the defaults as a change.
    m_filter.customFrom = now.addYears(-1);
    m_filter.customTo = now;
    m_seenFilter = m_filter;

    m_loadingTimer = new QTimer(this);
    m_loadingTimer->setSingleShot(true);
    connect(m_loadingTimer, &QTimer::timeout, this, [this] {
        // The hint is raised only if loading is still going on and has found nothing; a load that
        // has discovered items leaves it off.
        if (m_library && m_library->isLoading() && m_library->totalDiscovered() == 0)
            setLoadingExceeded10s(true);
    });

    if (m_library) {
        MediaLibrary *library = m_library.get();
        // The selected bytes follow the items by their generation.
        connect(library, &MediaLibrary::itemsChanged, this, &BrowserState::scheduleUpdate);
        connect(library, &MediaLibrary::isLoadingChanged, this, &BrowserState::scheduleUpdate);
        connect(library, &MediaLibrary::totalDiscoveredChanged, this, &BrowserState::scheduleUpdate);
    }
    if (m_transfer) {
        TransferEngine *engine = m_transfer.get();
        connect(engine, &TransferEngine::jobsChanged, this, &BrowserState::scheduleUpdate);
        connect(engine, &TransferEngine::isRunningChanged, this, &BrowserState::scheduleUpdate);
        connect(engine, &TransferEngine::totalBytesChanged, this, &BrowserState::scheduleUpdate);
        connect(engine, &TransferEngine::transferredBytesChanged, this, &BrowserState::scheduleUpdate);
        connect(engine, &TransferEngine::deviceWarningChanged, this, &BrowserState::scheduleUpdate);
    }
}

BrowserState::~BrowserState() = default;

void BrowserState::setClock(std::function<QDateTime()> clock)
{
    // An empty function restores the system clock.
    nowSource() = clock ? std::move(clock) : [] { return QDateTime::currentDateTime(); };
}

void BrowserState::setLoadingHintDelay(std::chrono::milliseconds delay)
{
    hintDelay() = delay;
}

// ---------------------------------------------------------------- updates

void BrowserState::appear()
{
    m_appeared = true;
    m_seenFilter = m_filter;
    // The count is recorded here so the next update compares against the library as the user first
    // saw it.
    m_seenCount = m_library ? m_library->items().size() : 0;
    refreshFiltered();
    restartLoadingTimer();
    Q_EMIT updated();
}

void BrowserState::scheduleUpdate()
{
    // Coalescing: in selectAll, setSelectedIDs and setLastSelectedIndex each call this, but only
    // the first queues an update.
    if (m_updatePending)
        return;
    m_updatePending = true;
    QMetaObject::invokeMethod(this, &BrowserState::update, Qt::QueuedConnection);
}

void BrowserState::update()
{
    // Cleared first, so writes made during this update, such as refreshFiltered's own call, queue
    // one more update instead of being dropped.
    m_updatePending = false;
    if (m_appeared) {
        // Before appear, nothing is rebuilt and the timer is never started; only updated is
        // emitted.
        if (m_filter != m_seenFilter) {
            m_seenFilter = m_filter;
            refreshFiltered();
        }
        const qsizetype count = m_library ? m_library->items().size() : 0;
        if (count != m_seenCount) {
            m_seenCount = count;
            // A removal-only step is followed cheaply; if followRemovals declines, the list is
            // rebuilt.
            if (!followRemovals())
                refreshFiltered();
        }
        const bool loading = m_library && m_library->isLoading();
        // The timer restarts only when loading starts or stops, not on every update.
        if (m_seenLoading != loading)
            restartLoadingTimer();
    }
    Q_EMIT updated();
}

void BrowserState::restartLoadingTimer()
{
    const bool loading = m_library && m_library->isLoading();
    m_seenLoading = loading;
    // A wait cut short by the end of loading finds loading over and leaves
    // the flag alone, so stopping the timer is all a cancellation needs.
    m_loadingTimer->stop();
    if (!loading)
        return;
    setLoadingExceeded10s(false);
    m_loadingTimer->start(hintDelay());
}

bool BrowserState::isWaitingForLoadingHint() const
{
    return m_loadingTimer->isActive();
}

void BrowserState::setLoadingExceeded10s(bool exceeded)
{
    m_loadingExceeded10s = exceeded;
    Q_EMIT loadingExceeded10sChanged();
    // Emits and schedules even when the value is unchanged.
    scheduleUpdate();
}

// ---------------------------------------------------------------- fields

void BrowserState::setFilter(const LibraryFilter &filter)
{
    m_filter = filter;
    // The top flag depends on the sort mode and list order, so it is reset. The byte sum depends
    // only on the selection and library items, so it is kept.
    m_topSelectionCache.reset();
    Q_EMIT filterChanged();
    scheduleUpdate();
}

void BrowserState::setSelectedIDs(QSet<QString> ids)
{
    m_selectedIDs = std::move(ids);
    m_selectedBytesCache.reset();
    m_topSelectionCache.reset();
    Q_EMIT selectedIDsChanged();
    scheduleUpdate();
}

void BrowserState::setLastSelectedIndex(std::optional<qint64> index)
{
    m_lastSelectedIndex = index;
    Q_EMIT lastSelectedIndexChanged();
    scheduleUpdate();
}

void BrowserState::setShowOptions(bool show)
{
    m_showOptions = show;
    Q_EMIT showOptionsChanged();
    scheduleUpdate();
}

void BrowserState::setShowProgress(bool show)
{
    m_showProgress = show;
    Q_EMIT showProgressChanged();
    scheduleUpdate();
}

void BrowserState::setTileFrames(QHash<QString, QRectF> frames)
{
    m_tileFrames = std::move(frames);
    Q_EMIT tileFramesChanged();
}

void BrowserState::setDragStart(std::optional<QPointF> point)
{
    m_dragStart = point;
    Q_EMIT dragStartChanged();
}

void BrowserState::setDragCurrent(std::optional<QPointF> point)
{
    m_dragCurrent = point;
    Q_EMIT dragCurrentChanged();
}

void BrowserState::setDragBaseSelection(QSet<QString> ids)
{
    m_dragBaseSelection = std::move(ids);
    Q_EMIT dragBaseSelectionChanged();
}

void BrowserState::setLastDragUpdate(QDateTime when)
{
    m_lastDragUpdate = std::move(when);
    Q_EMIT lastDragUpdateChanged();
}

// ---------------------------------------------------------------- the list

void BrowserState::refreshFiltered()
{
    static const QList<MediaItem> none;
    // The clock is passed to filterLibrary so date presets follow any clock set by tests. An empty
    // static list stands in when there is no library.
    replaceFiltered(filterLibrary(m_library ? m_library->items() : none, m_filter, nowSource()()));
    // The recorded generation lets followRemovals check that the next change comes exactly one
    // step after this build.
    m_builtGeneration = m_library ? m_library->itemsGeneration() : 0;
    m_topSelectionCache.reset();
    ++m_refreshCount;
    Q_EMIT filteredChanged();
    scheduleUpdate();
}

void BrowserState::replaceFiltered(FilteredList list)
{
    // The last hold on a library list the library has moved on from goes
    // off the main thread.
    MediaLibrary::releaseOffThread(std::exchange(m_filtered, std::move(list)).takeSource());
}

bool BrowserState::followRemovals()
{
    if (!m_library)
        return false;
    const MediaLibrary::ItemsChange &change = m_library->lastItemsChange();
    // Example: a list built at generation 7 follows change 8 when it only removed items. A change
    // 9 means a step was missed, so the list is rebuilt.
    if (!change.incremental || change.appended != 0 || change.generation != m_builtGeneration + 1)
        return false;
    std::optional<FilteredList> followed = m_filtered.withoutRemoved(m_library->items(), change.removedPositions);
    // withoutRemoved returns nothing when it cannot follow the removals, and the caller then
    // rebuilds.
    if (!followed)
        return false;
    replaceFiltered(std::move(*followed));
    m_builtGeneration = change.generation;
    m_topSelectionCache.reset();
    ++m_followCount;
    Q_EMIT filteredChanged();
    scheduleUpdate();
    return true;
}

// ---------------------------------------------------------------- selection

const QList<qint64> &BrowserState::topSelectionCounts()
{
    // These counts fill the bottom bar's top-N menu.
    static const QList<qint64> counts{10, 20, 50, 100, 500};
    return counts;
}

void BrowserState::selectAll()
{
    QSet<QString> ids;
    ids.reserve(m_filtered.size());
    for (const MediaItem &item : m_filtered)
        ids.insert(item.id);
    setSelectedIDs(std::move(ids));
    // The anchor index goes to the last item, or to none when the list is empty.
    setLastSelectedIndex(m_filtered.isEmpty() ? std::nullopt : std::optional<qint64>(m_filtered.size() - 1));
}

void BrowserState::deselectAll()
{
    setSelectedIDs({});
    setLastSelectedIndex(std::nullopt);
}

void BrowserState::selectTop(qint64 n)
{
    LibraryFilter filter = m_filter;
    filter.sortMode = SortMode::sizeDesc;
    setFilter(filter);
    // Rebuilt at once, so the selection comes from the largest-first list.
    refreshFiltered();
    const qint64 count = m_filtered.size();
    // Example: asking for 50 from a 30-item list takes all 30; a negative n takes none.
    const qint64 taken = std::clamp<qint64>(n, 0, count);
    QSet<QString> ids;
    ids.reserve(taken);
    for (qint64 i = 0; i < taken; ++i)
        ids.insert(m_filtered.at(i).id);
    setSelectedIDs(std::move(ids));
    // Example: n = 50 with 30 items gives anchor min(29, 49) = 29; n = 10 gives 9.
    setLastSelectedIndex(std::min(std::max<qint64>(count - 1, 0), std::max<qint64>(n - 1, 0)));
}

bool BrowserState::isTopSelection() const
{
    // These cheap checks come before the cache, so an unsorted list or an empty selection never
    // fills it.
    if (m_filter.sortMode != SortMode::sizeDesc || m_selectedIDs.isEmpty())
        return false;
    if (m_topSelectionCache)
        return *m_topSelectionCache;
    // Example: with 10 ids selected in a largest-first list of 100, the result is true only if
    // they are exactly the items at positions 0 to 9. Selected ids missing from the list make the
    // sets differ in size, giving false.
    const qint64 k = std::min<qint64>(m_selectedIDs.size(), m_filtered.size());
    QSet<QString> top;
    top.reserve(k);
    for (qint64 i = 0; i < k; ++i)
        top.insert(m_filtered.at(i).id);
    // Kept until a filter, selection or list change resets it.
    m_topSelectionCache = top == m_selectedIDs;
    return *m_topSelectionCache;
}

QString BrowserState::selectionSummary() const
{
    if (m_selectedIDs.isEmpty())
        return localized("Nothing selected");
    QString text;
    if (isTopSelection())
        text += localized("Top") + u' ';
    text += QString::number(m_selectedIDs.size()) + u' ' + localized("selected");
    // The result reads as an optional "Top", the count with "selected", a middle dot and the
    // formatted byte total.
    text += QStringLiteral(" \u00B7 ") + formatByteCount(selectedTotalBytes());
    return text;
}

qint64 BrowserState::selectedTotalBytes() const
{
    if (!m_library || m_selectedIDs.isEmpty())
        return 0;
    const quint64 generation = m_library->itemsGeneration();
    // The library has moved past the generation the cached sum was taken over.
    if (m_selectedBytesCache && m_selectedBytesGeneration != generation) {
        // A step that only took items out: the sum loses theirs, unless it
        // had saturated and no longer says what it lost.
        const MediaLibrary::ItemsChange &change = m_library->lastItemsChange();
        const qint64 cached = *m_selectedBytesCache;
        m_selectedBytesCache.reset();
        // A saturated sum no longer records what it lost, so subtracting from it would give a
        // wrong total.
        if (change.incremental && change.appended == 0 && change.generation == m_selectedBytesGeneration + 1
            && cached != std::numeric_limits<qint64>::max() && cached != std::numeric_limits<qint64>::min()) {
            qint64 total = cached;
            bool exact = true;
            for (const MediaItem &item : change.removedItems) {
                // Example: a cached 5000 and one removed selected item of 1200 leave 3800, with no
                // scan. Any overflow drops the cache, and the full scan below recounts.
                if (m_selectedIDs.contains(item.id) && __builtin_sub_overflow(total, item.sizeBytes, &total))
                    exact = false;
            }
            if (exact)
                m_selectedBytesCache = total;
        }
        // Updated even when the cache was dropped; the scan below sets the same value.
        m_selectedBytesGeneration = generation;
    }
    if (m_selectedBytesCache)
        return *m_selectedBytesCache;
    // The scan runs over all library items, not the filtered list, so selected items the filter
    // hides still count.
    m_selectedBytesGeneration = generation;
    qint64 total = 0;
    for (const MediaItem &item : m_library->items()) {
        if (!m_selectedIDs.contains(item.id))
            continue;
        // Nonsense sizes from a device must not wrap the sum round.
        if (__builtin_add_overflow(total, item.sizeBytes, &total))
            total = item.sizeBytes > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    m_selectedBytesCache = total;
    return total;
}

// ---------------------------------------------------------------- transfer

void BrowserState::beginTransfer(const TransferOptions &options)
{
    // The options sheet closes before the run starts.
    setShowOptions(false);
    QList<MediaItem> items;
    if (m_library) {
        // Items are taken in library order, and include selected items the current filter hides.
        for (const MediaItem &item : m_library->items()) {
            if (m_selectedIDs.contains(item.id))
                items.append(item);
        }
    }
    // The run publishes its jobs and totals before it first waits on the
    // device, so started before the progress sheet opens, the sheet's first
    // frame shows this run rather than the last one. Nothing keeps the run
    // but itself: it ends on its own, also when the browser has gone by then.
    if (std::shared_ptr<TransferEngine> engine = m_transfer)
        runTransfer(engine, std::move(items), options);
    setShowProgress(true);
}

void BrowserState::dismissProgress()
{
    // Closing the progress sheet also clears the selection and its anchor.
    setShowProgress(false);
    setSelectedIDs({});
    setLastSelectedIndex(std::nullopt);
}
