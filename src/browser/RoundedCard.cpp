/*
 * Fills a rounded rectangle, then paints its border as a ring between the outline and an inset
 * copy, so no stroke falls outside the rectangle.
 */
#include "browser/RoundedCard.h"

#include <QPainter>
#include <QPainterPath>

namespace RoundedCard {

void paint(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill, const QColor &stroke,
           qreal lineWidth)
{
    if (rect.width() <= 0 || rect.height() <= 0)
        return;
    QPainterPath outline;
    outline.addRoundedRect(rect, radius, radius);
    if (fill.alpha() > 0)
        painter.fillPath(outline, fill);
    if (lineWidth <= 0 || stroke.alpha() == 0)
        return;
    const qreal inset = lineWidth / 2;
    QPainterPath ring = outline;
    ring.addRoundedRect(rect.adjusted(inset, inset, -inset, -inset), qMax<qreal>(0, radius - inset),
                        qMax<qreal>(0, radius - inset));
    // Odd-even fill leaves the inner shape empty. With lineWidth 2 and radius 12, the inner shape
    // is inset by 1 with radius 11, which gives a band one point wide.
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, stroke);
}

} // namespace RoundedCard
