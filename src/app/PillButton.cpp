/*
 * Implements the capsule push button: size hints measured from the label font, the optional symbol
 * and fixed padding, and a paint that centres the symbol and caption inside a filled or hairline
 * capsule. When laid out narrower than its size hint, the button first loses padding down to
 * kLeastPadding per side, then shownCaption elides the caption. paintEvent draws shownCaption, so
 * what is drawn matches what that method reports.
 */
#include "app/PillButton.h"

#include "app/Capsule.h"
#include "app/Symbols.h"
#include "app/Theme.h"

#include <QFontMetricsF>
#include <QPainter>

namespace {
constexpr int kPadding = 24;
constexpr int kLeastPadding = 12; // a squeezed button's padding, before its caption is shortened
constexpr int kSpacing = 6;
constexpr int kMinHeight = 40;
constexpr int kSymbolSize = 13;
constexpr QFont::Weight kSymbolWeight = QFont::Bold;
} // namespace

PillButton::PillButton(const QString &title, std::optional<QString> systemImage, Style style, bool isEnabled,
                       std::function<void()> action, QWidget *parent)
    : QAbstractButton(parent), m_systemImage(std::move(systemImage)), m_style(style), m_action(std::move(action))
{
    setText(title);
    setEnabled(isEnabled);
    setFont(Theme::labelFont());
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // QAbstractButton does not emit clicked while disabled, so a disabled button never runs the
    // action; an empty action is skipped.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

void PillButton::setTitle(const QString &title)
{
    // An equal title skips relayout; a new one changes sizeHint, so the layout is told to ask
    // again.
    if (title == text())
        return;
    setText(title);
    updateGeometry();
}

qreal PillButton::symbolWidth() const
{
    return m_systemImage ? Symbols::size(*m_systemImage, kSymbolSize, kSymbolWeight).width() : 0;
}

QSize PillButton::sizeHint() const
{
    const QFontMetricsF metrics(Theme::labelFont());
    // E.g. a 60-pixel caption with a symbol 13 wide gives 2×24 + 60 + 13 + 6 = 127 pixels.
    qreal width = 2 * kPadding + metrics.horizontalAdvance(text());
    qreal height = metrics.height();
    if (m_systemImage) {
        width += symbolWidth() + kSpacing;
        height = qMax(height, Symbols::size(*m_systemImage, kSymbolSize, kSymbolWeight).height());
    }
    // Never shorter than 40 pixels, whatever the font and symbol measure.
    return {qCeil(width), qMax(kMinHeight, qCeil(height))};
}

QSize PillButton::minimumSizeHint() const
{
    // Room for the least padding, the symbol and an elided caption.
    const QFontMetricsF metrics(Theme::labelFont());
    qreal width = 2 * kLeastPadding + metrics.horizontalAdvance(QStringLiteral("…"));
    if (m_systemImage)
        width += symbolWidth() + kSpacing;
    // Capped at the size hint so the minimum never exceeds the ideal width, as with a one-letter
    // caption.
    return {qMin(qCeil(width), sizeHint().width()), sizeHint().height()};
}

QString PillButton::shownCaption() const
{
    // The content stays centred: a button narrower than its ideal size gives
    // up padding first and shortens its caption only below the least padding.
    const qreal symbol = m_systemImage ? symbolWidth() + kSpacing : 0;
    // Room is measured with the least padding, so the caption is elided only once the side padding
    // would drop below 12; clamped at 0 so elidedText never gets a negative width.
    const qreal room = qMax<qreal>(0, width() - 2 * kLeastPadding - symbol);
    return QFontMetricsF(Theme::labelFont()).elidedText(text(), Qt::ElideRight, room);
}

void PillButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Opacity dims the capsule, symbol and caption alike.
    if (!isEnabled())
        painter.setOpacity(0.4);

    const QRectF frame = rect();
    if (m_style == Style::filled)
        painter.fillPath(Capsule::path(frame), Theme::ink());
    else
        Capsule::strokeInside(painter, frame, Theme::hairline(), 1);

    const QColor foreground = m_style == Style::filled ? QColor(Qt::white) : Theme::ink();
    const QFontMetricsF metrics(Theme::labelFont());
    const qreal symbol = m_systemImage ? symbolWidth() + kSpacing : 0;
    const QString caption = shownCaption();
    const qreal contentWidth = symbol + metrics.horizontalAdvance(caption);
    // Centres symbol, spacing and caption as one block; e.g. 127 pixels of content in a 150-wide
    // frame starts at x 11.5.
    qreal x = frame.left() + (frame.width() - contentWidth) / 2;

    if (m_systemImage) {
        const QRectF box(x, frame.top(), symbolWidth(), frame.height());
        Symbols::paint(painter, box, *m_systemImage, kSymbolSize, foreground, kSymbolWeight);
        x += symbol;
    }
    painter.setFont(Theme::labelFont());
    painter.setPen(foreground);
    // Left-aligned from x to the frame's right edge, so the caption starts right after the symbol.
    painter.drawText(QRectF(x, frame.top(), frame.right() - x, frame.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     caption);
}
