#pragma once

#include "core/MediaItem.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>

#include <optional>

// What the grid shows and changes, kept by the browser: the shown list, the
// thumbnails, the selection with its Shift-click anchor, and the fields of a
// rubber-band drag. Rectangles and points are in the grid's content
// coordinates. Each setter is one write; the owner tells the grid of changes
// that it did not make itself (MediaGrid::itemsChanged() and friends).
class MediaGridSource {
public:
    virtual ~MediaGridSource() = default;

    // The shown list, positions from 0.
    virtual qsizetype itemCount() const = 0;
    virtual const MediaItem &itemAt(qsizetype index) const = 0;

    // The thumbnail bytes held for an item; empty while none has arrived.
    virtual QByteArray thumbnailData(const QString &id) const = 0;
    virtual void requestThumbnail(const QString &id) = 0;

    virtual const QSet<QString> &selectedIDs() const = 0;
    virtual void setSelectedIDs(QSet<QString> ids) = 0;
    virtual std::optional<qint64> lastSelectedIndex() const = 0;
    virtual void setLastSelectedIndex(std::optional<qint64> index) = 0;

    virtual const QHash<QString, QRectF> &tileFrames() const = 0;
    virtual void setTileFrames(QHash<QString, QRectF> frames) = 0;
    virtual const std::optional<QPointF> &dragStart() const = 0;
    virtual void setDragStart(std::optional<QPointF> point) = 0;
    virtual const std::optional<QPointF> &dragCurrent() const = 0;
    virtual void setDragCurrent(std::optional<QPointF> point) = 0;
    virtual const QSet<QString> &dragBaseSelection() const = 0;
    virtual void setDragBaseSelection(QSet<QString> ids) = 0;
    virtual const QDateTime &lastDragUpdate() const = 0;
    virtual void setLastDragUpdate(QDateTime when) = 0;
};
