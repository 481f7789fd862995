#pragma once

#include "core/LibraryFilter.h"
#include "core/MediaItem.h"

#include <QDateTime>
#include <QList>

#include <memory>
#include <optional>
#include <vector>

class NameCollator;

// The list the browser shows: the library's records as they were when the
// list was built, in the order the filter chose. It keeps the library's list
// (shared, not copied) and the chosen positions in it, so building it for
// 100,000 files costs no record copies; later changes of the library do not
// reach it.
class FilteredList {
public:
    FilteredList() = default;
    FilteredList(QList<MediaItem> source, std::vector<int> order)
        : m_source(std::move(source)), m_order(std::move(order))
    {
    }

    qsizetype size() const { return qsizetype(m_order.size()); }
    qsizetype count() const { return size(); }
    bool isEmpty() const { return m_order.empty(); }
    const MediaItem &at(qsizetype index) const { return m_source.at(m_order[size_t(index)]); }
    const MediaItem &operator[](qsizetype index) const { return at(index); }

    // The ids in list order.
    QList<QString> ids() const;
    // The library's list it was built from, handed over as the list ends.
    QList<MediaItem> takeSource() &&
    {
        m_order.clear();
        return std::move(m_source);
    }

    // This list after the library took the items at `removed` (ascending
    // positions in the list it was built from) out and wrote `source`, with
    // no other change: the same order without them, no filter or sort run
    // again. Empty when `source` is not that list.
    std::optional<FilteredList> withoutRemoved(QList<MediaItem> source, const std::vector<int> &removed) const;

    class const_iterator {
    public:
        using value_type = MediaItem;
        using difference_type = qsizetype;
        const_iterator(const FilteredList *list, qsizetype index) : m_list(list), m_index(index) {}
        const MediaItem &operator*() const { return m_list->at(m_index); }
        const MediaItem *operator->() const { return &m_list->at(m_index); }
        const_iterator &operator++() { ++m_index; return *this; }
        bool operator==(const const_iterator &other) const = default;

    private:
        const FilteredList *m_list;
        qsizetype m_index;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    QList<MediaItem> m_source;
    std::vector<int> m_order;
};

// Filters the library's items by kind and by the preset's half-open date
// range, computed once for `now`, then sorts them stably by the sort mode,
// starting from library order: ties keep the order the library gave them.
// Names compare as the current locale does, ignoring letter case.
FilteredList filterLibrary(const QList<MediaItem> &items, const LibraryFilter &filter, const QDateTime &now);
FilteredList filterLibrary(const QList<MediaItem> &items, const LibraryFilter &filter, const QDateTime &now,
                           Qt::DayOfWeek firstDayOfWeek);

// The building blocks, shared with the filter benchmark so that its floor
// sorts the very keys that filterLibrary builds.
namespace LibraryListDetail {

// A numeric sort key with the position of its file in the library's list.
struct Entry {
    qint64 key;
    int index;
};

// Stable, by key; larger keys first when descending.
void sortEntries(std::vector<Entry> &entries, bool descending);

// File names compared as the current locale does, ignoring letter case.
class NameOrder {
public:
    NameOrder();
    ~NameOrder();
    NameOrder(const NameOrder &) = delete;
    NameOrder &operator=(const NameOrder &) = delete;

    // Sorts positions into items by the items' names, stably; the keys are
    // built once per call.
    void sort(std::vector<int> &indices, const QList<MediaItem> &items) const;

    // The same in two steps, for the benchmark: keys of the items at the
    // given positions, then the sort of positions into those keys.
    struct Keys {
        // Other locales: the collation keys end to end, each ending in a
        // zero byte and compared byte by byte; key i starts at collatedStarts[i].
        // The buffer only grows; what follows the last key is left over.
        std::vector<char> collated;
        std::vector<size_t> collatedStarts;
        // The C locale: the case-folded names end to end, compared in
        // code-unit order; name i spans foldedEnds[i - 1] (or 0) to foldedEnds[i].
        std::vector<char16_t> folded;
        std::vector<size_t> foldedEnds;
    };
    // `keys` is emptied first; its buffers are reused.
    void buildKeys(const std::vector<int> &indices, const QList<MediaItem> &items, Keys &keys) const;
    static void sortByKeys(std::vector<int> &positions, const Keys &keys);

private:
    std::unique_ptr<NameCollator> m_collator; // null in the C locale, or where ICU has no collation for it
};

} // namespace LibraryListDetail
