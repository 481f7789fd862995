/*
 * Draws a checkable button as its label followed by a capsule track with a round knob, mirrored
 * for right-to-left layouts. sizeHint() adds up the label, gap and track, and trackRect() puts the
 * track at the trailing edge. paintEvent() fits the label into the space beside the track, then
 * draws the track and the knob.
 */
#include "browser/SwitchToggle.h"

#include "app/Capsule.h"
#include "app/Theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace {
constexpr qreal kTrackWidth = 36;
constexpr qreal kTrackHeight = 20;
constexpr qreal kKnobInset = 2;
constexpr qreal kSpacing = 8;
// Black at alpha 40 of 255, so the off track reads as grey over any background.
const QColor kOffTrack(0, 0, 0, 40);
} // namespace

SwitchToggle::SwitchToggle(const QString &label, QColor tint, QWidget *parent)
    : QAbstractButton(parent), m_tint(std::move(tint))
{
    setText(label);
    setCheckable(true);
    setFont(Theme::bodyFont());
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

QSize SwitchToggle::sizeHint() const
{
    const QFontMetricsF metrics(Theme::bodyFont());
    // Example: a 100-point label gives 100 + 8 + 36 = 144 wide. The height is the taller of one
    // text line and the 20-point track.
    return {qCeil(metrics.horizontalAdvance(text()) + kSpacing + kTrackWidth),
            qCeil(qMax(metrics.height(), kTrackHeight))};
}

QRectF SwitchToggle::trackRect() const
{
    // Trailing edge: x 0 in right-to-left, otherwise flush right, and centred vertically.
    const qreal x = isRightToLeft() ? 0 : width() - kTrackWidth;
    return {x, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

bool SwitchToggle::hitButton(const QPoint &pos) const
{
    // The whole widget counts, so a click on the label toggles too.
    return rect().contains(pos);
}

void SwitchToggle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.4);

    const QRectF track = trackRect();
    painter.setFont(Theme::bodyFont());
    painter.setPen(Theme::ink());
    const QRectF label = isRightToLeft() ? QRectF(track.right() + kSpacing, 0, width(), height())
                                         : QRectF(0, 0, track.left() - kSpacing, height());
    painter.drawText(label, Qt::AlignLeading | Qt::AlignVCenter, text());

    painter.fillPath(Capsule::path(track), isChecked() ? m_tint : kOffTrack);
    // Knob diameter is 20 − 2·2 = 16, leaving a 2-point inset on every side.
    const qreal knob = kTrackHeight - 2 * kKnobInset;
    // The knob sits right when checked in left-to-right, or when unchecked in right-to-left.
    const bool knobRight = isChecked() != isRightToLeft();
    const qreal knobX = knobRight ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
    const QRectF knobRect(knobX, track.top() + kKnobInset, knob, knob);
    painter.fillPath(Capsule::path(knobRect), Qt::white);
    Capsule::strokeInside(painter, knobRect, QColor(0, 0, 0, 30), 1);
}
