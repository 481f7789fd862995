/*
 * Shows one symbol from Symbols as a fixed-size widget. The setters store a new name, colour or
 * frame width and then ask for a relayout or a repaint. sizeHint measures the glyph through
 * Symbols::size, and paintEvent hands the whole rectangle to Symbols::paint, which centres the
 * glyph.
 */
#include "app/SymbolImage.h"

#include "app/Symbols.h"

#include <QPainter>

SymbolImage::SymbolImage(QString name, int pixelSize, QFont::Weight weight, QColor color, QWidget *parent)
    : QWidget(parent), m_name(std::move(name)), m_pixelSize(pixelSize), m_weight(weight), m_color(color)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolImage::setName(const QString &name)
{
    if (name == m_name)
        return;
    m_name = name;
    // A new name can change the glyph's advance, so the layout must read sizeHint again. A colour
    // change only needs a repaint.
    updateGeometry();
    update();
}

void SymbolImage::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void SymbolImage::setFrameWidth(int width)
{
    m_frameWidth = width;
    updateGeometry();
}

QSize SymbolImage::sizeHint() const
{
    const QSizeF glyph = Symbols::size(m_name, m_pixelSize, m_weight);
    // A negative frame width, the default -1, falls back to the glyph's own advance, rounded up.
    const int width = m_frameWidth >= 0 ? m_frameWidth : qCeil(glyph.width());
    return {width, qCeil(glyph.height())};
}

void SymbolImage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Symbols::paint(painter, rect(), m_name, m_pixelSize, m_color, m_weight);
}
