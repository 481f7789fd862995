#include "browser/LibraryList.h"

#include <QLocale>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>

using namespace LibraryListDetail;

QList<MediaItem> FilteredList::toList() const
{
    QList<MediaItem> list;
    list.reserve(size());
    for (const MediaItem &item : *this)
        list.append(item);
    return list;
}

QList<QString> FilteredList::ids() const
{
    QList<QString> list;
    list.reserve(size());
    for (const MediaItem &item : *this)
        list.append(item.id);
    return list;
}

namespace LibraryListDetail {

namespace {
constexpr int kPrefetchAhead = 24;
} // namespace

void sortEntries(std::vector<Entry> &entries, bool descending)
{
    if (descending)
        std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key > b.key; });
    else
        std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key < b.key; });
}

NameOrder::NameOrder()
{
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
    // In the C locale QCollator compares ignoring case but builds its sort
    // keys from the bare text, so there the keys are made here instead.
    m_plain = m_collator.locale().language() == QLocale::C;
}

NameOrder::Keys NameOrder::keys(const std::vector<int> &indices, const QList<MediaItem> &items) const
{
    Keys keys;
    if (m_plain) {
        keys.folded.reserve(indices.size());
        for (int index : indices)
            keys.folded.push_back(items.at(index).filename.toCaseFolded());
    } else {
        keys.collated.reserve(indices.size());
        for (int index : indices)
            keys.collated.push_back(m_collator.sortKey(items.at(index).filename));
    }
    return keys;
}

void NameOrder::sortByKeys(std::vector<int> &positions, const Keys &keys)
{
    if (!keys.folded.empty()) {
        const auto &folded = keys.folded;
        std::stable_sort(positions.begin(), positions.end(),
                         [&folded](int a, int b) { return folded[a] < folded[b]; });
    } else {
        const auto &collated = keys.collated;
        std::stable_sort(positions.begin(), positions.end(),
                         [&collated](int a, int b) { return collated[a].compare(collated[b]) < 0; });
    }
}

void NameOrder::sort(std::vector<int> &indices, const QList<MediaItem> &items) const
{
    const Keys built = keys(indices, items);
    std::vector<int> positions(indices.size());
    std::iota(positions.begin(), positions.end(), 0);
    sortByKeys(positions, built);
    std::vector<int> sorted;
    sorted.reserve(indices.size());
    for (int position : positions)
        sorted.push_back(indices[size_t(position)]);
    indices = std::move(sorted);
}

} // namespace LibraryListDetail

FilteredList filterLibrary(const QList<MediaItem> &items, const LibraryFilter &filter, const QDateTime &now)
{
    return filterLibrary(items, filter, now, QLocale::system().firstDayOfWeek());
}

FilteredList filterLibrary(const QList<MediaItem> &items, const LibraryFilter &filter, const QDateTime &now,
                           Qt::DayOfWeek firstDayOfWeek)
{
    // One range for the whole run, taken at `now`.
    const std::optional<DateRange> range = filter.dateRange(now, firstDayOfWeek);
    qint64 from = 0;
    qint64 to = 0; // an unusable range keeps nothing
    if (range && range->first.isValid() && range->second.isValid()) {
        from = range->first.toMSecsSinceEpoch();
        to = range->second.toMSecsSinceEpoch();
    }

    const SortMode mode = filter.sortMode;
    const bool byDate = mode == SortMode::dateDesc || mode == SortMode::dateAsc;
    const bool byName = mode == SortMode::nameAsc;
    const bool descending = mode == SortMode::dateDesc || mode == SortMode::sizeDesc;
    // Files without a date sort after every dated file in both date orders.
    const qint64 undated = descending ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();

    // The keys live only for this run; their buffer is kept for the next one,
    // which spares the allocation of a fresh megabyte or two each time.
    thread_local std::vector<Entry> entries;
    entries.clear();
    std::vector<int> indices;
    if (byName)
        indices.reserve(size_t(items.size()));
    else
        entries.reserve(size_t(items.size()));

    const MediaItem *const records = items.constData();
    const int count = int(items.size());
    for (int i = 0; i < count; ++i) {
        // The records are read once, in order; fetching a few ahead hides
        // the wait for memory, which dominates this loop.
        if (i + kPrefetchAhead < count) {
            const char *ahead = reinterpret_cast<const char *>(records + i + kPrefetchAhead);
            __builtin_prefetch(ahead + offsetof(MediaItem, kind));
            __builtin_prefetch(ahead + offsetof(MediaItem, creationDate));
        }
        const MediaItem &item = records[i];
        if (item.kind == MediaItem::MediaKind::photo ? !filter.showPhotos : !filter.showVideos)
            continue;
        // The catalogue keeps UTC instants, so reading one is cheap; a date in
        // another zone still compares by its instant.
        std::optional<qint64> created;
        if ((range || byDate) && item.creationDate && item.creationDate->isValid())
            created = item.creationDate->toMSecsSinceEpoch();
        if (range && (!created || *created < from || *created >= to))
            continue;
        if (byName)
            indices.push_back(i);
        else
            entries.push_back({byDate ? created.value_or(undated) : item.sizeBytes, i});
    }

    if (byName) {
        LibraryListDetail::NameOrder().sort(indices, items);
    } else {
        sortEntries(entries, descending);
        indices.reserve(entries.size());
        for (const Entry &entry : entries)
            indices.push_back(entry.index);
    }
    return FilteredList(items, std::move(indices));
}
