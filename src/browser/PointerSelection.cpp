#include "browser/PointerSelection.h"

#include "browser/MediaGridSource.h"

#include <algorithm>
#include <cmath>

PointerSelection::PointerSelection(MediaGridSource &source) : m_source(source)
{
    setClock({});
}

void PointerSelection::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : [] { return QDateTime::currentDateTimeUtc(); };
}

void PointerSelection::handleTileTap(const MediaItem &item, qint64 index, bool shift)
{
    const qint64 count = m_source.itemCount();
    const std::optional<qint64> anchor = m_source.lastSelectedIndex();
    // A click whose position has left the list (it changed after the press)
    // cannot span a range; it toggles the item it was made on.
    if (shift && anchor && *anchor >= 0 && *anchor < count && index >= 0 && index < count) {
        const qint64 lo = std::min(*anchor, index);
        const qint64 hi = std::max(*anchor, index);
        // One write for the whole run, so a range over a long list costs
        // one pass, not one copy of the set per file.
        QSet<QString> ids = m_source.selectedIDs();
        ids.reserve(ids.size() + (hi - lo + 1));
        for (qint64 k = lo; k <= hi; ++k)
            ids.insert(m_source.itemAt(k).id);
        m_source.setSelectedIDs(std::move(ids));
    } else {
        QSet<QString> ids = m_source.selectedIDs();
        if (!ids.remove(item.id))
            ids.insert(item.id);
        m_source.setSelectedIDs(std::move(ids));
    }
    m_source.setLastSelectedIndex(index);
}

void PointerSelection::dragChanged(QPointF start, QPointF current)
{
    if (!m_source.dragStart()) {
        m_source.setDragStart(start);
        m_source.setDragBaseSelection(m_source.selectedIDs());
    }
    m_source.setDragCurrent(current);
    const QDateTime now = m_clock();
    if (m_source.lastDragUpdate().msecsTo(now) >= kThrottleMSecs) {
        m_source.setLastDragUpdate(now);
        updateRubberBand();
    }
}

bool PointerSelection::touches(const QRectF &drag, const QRectF &tile)
{
    const QRectF a = drag.normalized();
    const QRectF b = tile.normalized();
    return a.left() < b.right() && b.left() < a.right() && a.top() < b.bottom() && b.top() < a.bottom();
}

void PointerSelection::updateRubberBand()
{
    const std::optional<QPointF> start = m_source.dragStart();
    const std::optional<QPointF> current = m_source.dragCurrent();
    if (!start || !current)
        return;
    const QRectF drag(std::min(start->x(), current->x()), std::min(start->y(), current->y()),
                      std::abs(start->x() - current->x()), std::abs(start->y() - current->y()));

    QSet<QString> hits;
    // Any hit may supply the anchor; the top-left one comes first in the
    // list, which is the one a later Shift-click most likely means.
    std::optional<QString> anchorID;
    QPointF anchorCorner;
    const QHash<QString, QRectF> &frames = m_source.tileFrames();
    for (auto it = frames.cbegin(); it != frames.cend(); ++it) {
        if (!touches(drag, it.value()))
            continue;
        hits.insert(it.key());
        const QPointF corner = it.value().topLeft();
        if (!anchorID || corner.y() < anchorCorner.y()
            || (corner.y() == anchorCorner.y() && corner.x() < anchorCorner.x())) {
            anchorID = it.key();
            anchorCorner = corner;
        }
    }

    QSet<QString> selection = m_source.dragBaseSelection();
    selection.unite(hits);
    m_source.setSelectedIDs(std::move(selection));

    if (!anchorID)
        return;
    const qsizetype count = m_source.itemCount();
    for (qsizetype j = 0; j < count; ++j) {
        if (m_source.itemAt(j).id == *anchorID) {
            m_source.setLastSelectedIndex(j);
            return;
        }
    }
}

void PointerSelection::dragEnded()
{
    updateRubberBand();
    m_source.setDragStart(std::nullopt);
    m_source.setDragCurrent(std::nullopt);
    m_source.setDragBaseSelection({});
}

void PointerSelection::storeTileFrames(QHash<QString, QRectF> frames)
{
    m_source.setTileFrames(std::move(frames));
}
