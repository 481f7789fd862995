#pragma once

#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

struct MediaItem;
class QPainter;

// One file of the grid, painted: its thumbnail, or its kind's placeholder,
// in a rounded square with the selection and hover marks and the video
// badge, and below it the file's name and size. A value built for each
// paint; the grid keeps the decoded thumbnail and the hover.
struct MediaTile {
    const MediaItem &item;
    QImage thumbnail; // from shaped(); null shows the placeholder
    bool isSelected = false;
    bool isHovering = false;

    static constexpr qreal kSide = 130;         // the thumbnail square and the column
    static constexpr qreal kCornerRadius = 12;
    static constexpr qreal kCaptionSpacing = 8; // thumbnail to caption
    static constexpr qreal kLineSpacing = 2;    // name to size

    // The whole tile, thumbnail and caption, in whole points.
    static QSizeF size();
    // The rounded square with smoothed corners of the thumbnail.
    static QPainterPath thumbnailShape(const QRectF &square);

    // The name line: the file name on one line, shortened in the middle
    // to the column's width.
    QString nameText() const;

    // A decoded square cut to the thumbnail's shape, ready to be drawn.
    static QImage shaped(QImage square);

    // Paints the tile with its top-left corner at origin.
    void paint(QPainter &painter, QPointF origin) const;
};
