#include "browser/LibraryList.h"

#include "browser/NameCollator.h"

#include <QLocale>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

using namespace LibraryListDetail;

QList<QString> FilteredList::ids() const
{
    QList<QString> list;
    list.reserve(size());
    for (const MediaItem &item : *this)
        list.append(item.id);
    return list;
}

std::optional<FilteredList> FilteredList::withoutRemoved(QList<MediaItem> source,
                                                        const std::vector<int> &removed) const
{
    if (m_source.size() - qsizetype(removed.size()) != source.size())
        return std::nullopt;
    std::vector<int> order;
    order.reserve(m_order.size());
    for (const int index : m_order) {
        // How many removed items stood before this one: it moved up by as many.
        const auto after = std::upper_bound(removed.begin(), removed.end(), index);
        if (after != removed.begin() && *(after - 1) == index)
            continue;
        order.push_back(index - int(after - removed.begin()));
    }
    return FilteredList(std::move(source), std::move(order));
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
    // In the C locale names compare by their case-folded code units, and the
    // keys are made here.
    const QLocale locale;
    if (locale.language() == QLocale::C)
        return;
    m_collator = std::make_unique<NameCollator>(locale);
    if (!m_collator->isValid())
        m_collator.reset();
}

NameOrder::~NameOrder() = default;

void NameOrder::buildKeys(const std::vector<int> &indices, const QList<MediaItem> &items, Keys &keys) const
{
    keys.collatedStarts.clear();
    keys.folded.clear();
    keys.foldedEnds.clear();
    if (!m_collator) {
        // One buffer for all names, no allocation per key to make or free.
        // ASCII names, nearly all of them, fold to lower case on the way in.
        std::vector<char16_t> &folded = keys.folded;
        folded.reserve(indices.size() * 24);
        keys.foldedEnds.reserve(indices.size());
        for (int index : indices) {
            const QString &name = items.at(index).filename;
            const size_t start = folded.size();
            folded.resize(start + size_t(name.size()));
            char16_t *out = folded.data() + start;
            bool ascii = true;
            for (const QChar qc : name) {
                const char16_t c = qc.unicode();
                if (c >= 0x80) {
                    ascii = false;
                    break;
                }
                *out++ = unsigned(c - u'A') < 26u ? char16_t(c + (u'a' - u'A')) : c;
            }
            if (!ascii) {
                const QString other = name.toCaseFolded();
                folded.resize(start);
                folded.insert(folded.end(), other.utf16(), other.utf16() + other.size());
            }
            keys.foldedEnds.push_back(folded.size());
        }
    } else {
        keys.collatedStarts.reserve(indices.size());
        size_t used = 0;
        for (int index : indices) {
            keys.collatedStarts.push_back(used);
            used = m_collator->appendKey(items.at(index).filename, keys.collated, used);
        }
    }
}

void NameOrder::sortByKeys(std::vector<int> &positions, const Keys &keys)
{
    if (!keys.foldedEnds.empty()) {
        const char16_t *const text = keys.folded.data();
        const size_t *const ends = keys.foldedEnds.data();
        const auto name = [text, ends](int i) {
            const size_t start = i > 0 ? ends[i - 1] : 0;
            return QStringView(text + start, qsizetype(ends[i] - start));
        };
        std::stable_sort(positions.begin(), positions.end(), [&name](int a, int b) { return name(a) < name(b); });
    } else {
        // Each key ends in its only zero byte.
        const char *const bytes = keys.collated.data();
        const size_t *const starts = keys.collatedStarts.data();
        std::stable_sort(positions.begin(), positions.end(),
                         [bytes, starts](int a, int b) { return std::strcmp(bytes + starts[a], bytes + starts[b]) < 0; });
    }
}

void NameOrder::sort(std::vector<int> &indices, const QList<MediaItem> &items) const
{
    // The key buffers stay until the next run, which writes its keys over
    // them. Freeing a few megabytes at the end of a run instead lets the
    // allocator return their pages to the system, and the next run pays for
    // fresh ones.
    thread_local Keys built;
    buildKeys(indices, items, built);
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
