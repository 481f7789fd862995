/*
 * Builds capsule outlines and paints borders inside them. strokeInside fills the ring between the
 * capsule and a copy inset by half the line width, using even-odd fill so the inner shape stays
 * empty.
 */
#include "app/Capsule.h"

#include <QPainter>

namespace Capsule {

QPainterPath path(const QRectF &rect)
{
    QPainterPath p;
    if (rect.width() <= 0 || rect.height() <= 0)
        return p;
    const qreal r = qMin(rect.width(), rect.height()) / 2;
    p.addRoundedRect(rect, r, r);
    return p;
}

void strokeInside(QPainter &painter, const QRectF &rect, const QColor &color, qreal lineWidth)
{
    if (lineWidth <= 0)
        return;
    const qreal inset = lineWidth / 2;
    QPainterPath ring = path(rect);
    // For a line width of 4, the inset is 2, so the ring is 2 wide and lies wholly inside rect.
    ring.addPath(path(rect.adjusted(inset, inset, -inset, -inset)));
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, color);
}

} // namespace Capsule
