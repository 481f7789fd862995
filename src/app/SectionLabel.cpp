/*
 * Paints a section heading in capitals in the overline font, with 2 pixels of added letter
 * spacing, in the muted colour. sizeHint measures the same capitalised text in the same font, so
 * the label is exactly as wide and tall as its text. A new text triggers both relayout and
 * repaint.
 */
#include "app/SectionLabel.h"

#include "app/Theme.h"

#include <QFontMetricsF>
#include <QPainter>

SectionLabel::SectionLabel(QString text, QWidget *parent) : QWidget(parent), m_text(std::move(text))
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void SectionLabel::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    update();
}

QFont SectionLabel::labelFont()
{
    QFont font = Theme::overlineFont();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 2);
    return font;
}

QSize SectionLabel::sizeHint() const
{
    const QFontMetricsF metrics(labelFont());
    return {qCeil(metrics.horizontalAdvance(displayText())), qCeil(metrics.height())};
}

void SectionLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setFont(labelFont());
    painter.setPen(Theme::muted());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, displayText());
}
