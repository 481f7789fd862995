/*
 * Paints a capsule progress bar. setProgress stores the value and schedules a repaint only when it
 * actually changes. paintEvent fills a hairline capsule across the full width, then draws an ink
 * capsule over it whose width is drawnFraction of that width. Both capsules are barHeight high and
 * centred vertically.
 */
#include "app/ThickBar.h"

#include "app/Capsule.h"
#include "app/Theme.h"

#include <QPainter>

#include <cstring>

ThickBar::ThickBar(double progress, double barHeight, QWidget *parent)
    : QWidget(parent), m_progress(progress), m_barHeight(barHeight)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ThickBar::setProgress(double progress)
{
    // Compared bitwise so that a not-a-number value still repaints once.
    if (std::memcmp(&progress, &m_progress, sizeof progress) == 0)
        return;
    m_progress = progress;
    update();
}

double ThickBar::drawnFraction(double progress)
{
    if (progress < 1)
        return progress >= 0 ? progress : 0;
    return 1; // at least 1, or not a number
}

QSize ThickBar::sizeHint() const
{
    return {100, qCeil(m_barHeight)};
}

QSize ThickBar::minimumSizeHint() const
{
    return {0, qCeil(m_barHeight)};
}

void ThickBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A widget shorter than barHeight gives a negative top, so the bar overflows both edges
    // equally.
    const qreal top = (height() - m_barHeight) / 2;
    const QRectF track(0, top, width(), m_barHeight);
    painter.fillPath(Capsule::path(track), Theme::hairline());
    const qreal filled = drawnFraction(m_progress) * width();
    // The fill starts at the leading edge.
    const QRectF fill(isRightToLeft() ? width() - filled : 0, top, filled, m_barHeight);
    painter.fillPath(Capsule::path(fill), Theme::ink());
}
