#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

// The rounded cards of the transfer sheets: a filled rounded rectangle with
// a border stroked on its outline and clipped to it, so that only the inner
// half of the stroke shows.
namespace RoundedCard {

void paint(QPainter &painter, const QRectF &rect, qreal radius, const QColor &fill, const QColor &stroke,
           qreal lineWidth);

} // namespace RoundedCard
