/*
 * Implements the toggle chip: when on, the capsule is filled with ink and the text is white; when
 * off, the capsule has a hairline and the text is ink. A click only runs the action. setOn is the
 * only way the look changes, and it repaints just when the state differs. The size comes from the
 * label font, with 16 pixels of padding per side and at least 32 pixels of height.
 */
#include "app/SelectablePill.h"

#include "app/Capsule.h"
#include "app/Theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace {
constexpr int kPadding = 16;
constexpr int kMinHeight = 32;
} // namespace

SelectablePill::SelectablePill(const QString &label, bool isOn, std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent), m_isOn(isOn), m_action(std::move(action))
{
    setText(label);
    setFont(Theme::labelFont());
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // A chip without an action ignores clicks.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

void SelectablePill::setOn(bool isOn)
{
    if (isOn == m_isOn)
        return;
    m_isOn = isOn;
    update();
}

QSize SelectablePill::sizeHint() const
{
    const QFontMetricsF metrics(Theme::labelFont());
    return {qCeil(2 * kPadding + metrics.horizontalAdvance(text())), qMax(kMinHeight, qCeil(metrics.height()))};
}

QSize SelectablePill::minimumSizeHint() const
{
    const QFontMetricsF metrics(Theme::labelFont());
    const int width = qCeil(2 * kPadding + metrics.horizontalAdvance(QStringLiteral("…")));
    // The least width fits the padding and an ellipsis, capped at sizeHint so short labels are not
    // widened.
    return {qMin(width, sizeHint().width()), sizeHint().height()};
}

void SelectablePill::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = rect();
    if (m_isOn)
        painter.fillPath(Capsule::path(frame), Theme::ink());
    else
        Capsule::strokeInside(painter, frame, Theme::hairline(), 1);

    const QFontMetricsF metrics(Theme::labelFont());
    // Elided to the room inside the padding; clamped at 0 for a frame narrower than 32 pixels.
    const QString caption = metrics.elidedText(text(), Qt::ElideRight, qMax<qreal>(0, frame.width() - 2 * kPadding));
    painter.setFont(Theme::labelFont());
    painter.setPen(m_isOn ? QColor(Qt::white) : Theme::ink());
    painter.drawText(frame, Qt::AlignCenter, caption);
}
