/*
 * Animates twelve spokes around the widget's centre. A QBasicTimer started on show and stopped on
 * hide advances m_step every 80 ms, and each paint fades each spoke by how far it trails m_step.
 * The widget asks for a fixed square: 32 pixels for the regular size and 16 for small.
 */
#include "app/Spinner.h"

#include "app/Theme.h"

#include <QPainter>
#include <QTimerEvent>

namespace {
constexpr int kSpokes = 12;
constexpr int kStepMs = 80;
} // namespace

Spinner::Spinner(QWidget *parent, Size size) : QWidget(parent), m_side(size == Size::regular ? 32 : 16)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal side = qMin(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QPen pen(Theme::muted(), side / 9, Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade.
        const int age = (m_step - i + kSpokes) % kSpokes;
        QColor color = Theme::muted();
        // Alpha runs from 1 for the current spoke down to 0.25 for the one eleven steps behind;
        // e.g. m_step 0 and i 1 give age 11.
        color.setAlphaF(float(1.0 - 0.75 * age / (kSpokes - 1)));
        pen.setColor(color);
        painter.setPen(pen);
        painter.save();
        painter.rotate(360.0 * i / kSpokes);
        painter.drawLine(QPointF(0, -side * 0.24), QPointF(0, -side * 0.44));
        painter.restore();
    }
}

void Spinner::showEvent(QShowEvent *)
{
    m_timer.start(kStepMs, this);
}

void Spinner::hideEvent(QHideEvent *)
{
    m_timer.stop();
}

void Spinner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timer.timerId())
        return QWidget::timerEvent(event);
    m_step = (m_step + 1) % kSpokes;
    update();
}
