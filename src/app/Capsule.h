#pragma once

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;

// Capsule shapes shared by the painted controls.
namespace Capsule {

// A rounded rectangle whose corner radius is half its shorter side.
QPainterPath path(const QRectF &rect);

// The part of a border of lineWidth, stroked centred on the capsule's
// outline, that lies inside the capsule: the outer half is clipped away.
void strokeInside(QPainter &painter, const QRectF &rect, const QColor &color, qreal lineWidth);

} // namespace Capsule
