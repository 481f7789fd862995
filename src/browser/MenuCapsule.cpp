/*
 * Draws a pull-down menu's label as an outlined capsule and opens its menu under it when clicked.
 * sizeHint and paintEvent lay out the same row from the left (padding, symbol, spacing, caption,
 * spacing, chevron), so a change to one must be made to the other. The fixed size policy keeps the
 * widget at that hint, so the painted row fills it.
 */
#include "browser/MenuCapsule.h"

#include "app/Capsule.h"
#include "app/Symbols.h"
#include "app/Theme.h"

#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>

#include <algorithm>

namespace {
// The gap on both sides of the caption, used by both sizeHint and paintEvent.
constexpr int kSpacing = 6;
const QString kChevron = QStringLiteral("chevron.down");
} // namespace

MenuCapsule::MenuCapsule(const QString &symbol, const QString &caption, Look look, QWidget *parent)
    : QAbstractButton(parent), m_symbol(symbol), m_look(look), m_menu(new QMenu(this))
{
    setText(caption);
    setFont(Theme::labelFont());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The menu is a child of this button and pops up at its bottom-left corner, mapped to screen
    // coordinates.
    connect(this, &QAbstractButton::clicked, this, [this] { m_menu->popup(mapToGlobal(QPoint(0, height()))); });
}

void MenuCapsule::setSymbol(const QString &symbol)
{
    // An unchanged symbol skips the relayout and repaint.
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    // The symbol's width is part of sizeHint, so the layout must ask again.
    updateGeometry();
    update();
}

void MenuCapsule::setCaption(const QString &caption)
{
    if (caption == text())
        return;
    setText(caption);
    updateGeometry();
    update();
}

QSize MenuCapsule::sizeHint() const
{
    const QFontMetricsF metrics(Theme::labelFont());
    const QSizeF symbol = Symbols::size(m_symbol, m_look.symbolSize, QFont::Bold);
    const QSizeF chevron = Symbols::size(kChevron, m_look.chevronSize, QFont::Bold);
    // Padding is counted twice, before the symbol and after the chevron; e.g. padding 10, symbol
    // 14, caption 40, chevron 8 gives 20 + 14 + 6 + 40 + 6 + 8 = 94.
    const qreal width = 2 * m_look.padding + symbol.width() + kSpacing + metrics.horizontalAdvance(text()) + kSpacing
        + chevron.width();
    const qreal height = std::max({metrics.height(), symbol.height(), chevron.height()});
    // Rounding up keeps fractional widths from clipping, and the height never drops below
    // minHeight.
    return {qCeil(width), qMax(m_look.minHeight, qCeil(height))};
}

void MenuCapsule::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF frame = rect();
    Capsule::strokeInside(painter, frame, Theme::hairline(), 1);

    const QFontMetricsF metrics(Theme::labelFont());
    const qreal symbolWidth = Symbols::size(m_symbol, m_look.symbolSize, QFont::Bold).width();
    const qreal chevronWidth = Symbols::size(kChevron, m_look.chevronSize, QFont::Bold).width();
    qreal x = frame.left() + m_look.padding;
    // Each symbol gets the full height of the frame so that it is centred vertically.
    Symbols::paint(painter, QRectF(x, 0, symbolWidth, frame.height()), m_symbol, m_look.symbolSize, Theme::ink(),
                   QFont::Bold);
    x += symbolWidth + kSpacing;
    const qreal captionWidth = metrics.horizontalAdvance(text());
    painter.setFont(Theme::labelFont());
    painter.setPen(Theme::ink());
    // The text box is one point wider than the measured advance; the text is left-aligned, so the
    // slack falls after it.
    painter.drawText(QRectF(x, 0, captionWidth + 1, frame.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    x += captionWidth + kSpacing;
    Symbols::paint(painter, QRectF(x, 0, chevronWidth, frame.height()), kChevron, m_look.chevronSize, Theme::ink(),
                   QFont::Bold);
}
