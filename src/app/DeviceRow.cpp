/*
 * Draws one sidebar row for a device: a symbol beside its name and kind caption, all three
 * transparent to the mouse so that presses land on the row itself. A left press followed by a left
 * release inside the row becomes clicked(). Selection is the only state that changes after
 * construction: setSelected recolours the children through applyColours and repaints, and
 * paintEvent fills the rounded ink background only while selected.
 */
#include "app/DeviceRow.h"

#include "app/DeviceSidebar.h"
#include "app/SymbolImage.h"
#include "app/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

QString kindCaption(ConnectedDevice::Kind kind)
{
    // Capitalised word by word without regard to the language: "iPhone"
    // becomes "Iphone".
    QString text = rawValue(kind).toLower();
    // wordStart is true at the start and after each whitespace character, and only a letter there
    // is raised; e.g. "3d camera" gives "3d Camera", the digit using up the word start.
    bool wordStart = true;
    for (QChar &c : text) {
        if (wordStart && c.isLetter())
            c = c.toUpper();
        wordStart = c.isSpace();
    }
    return text;
}

namespace {

// Wraps, and lets clicks through to the row.
QLabel *makeText(const QString &text, const QFont &font, QWidget *parent)
{
    QLabel *label = Theme::textLabel(text, font, Theme::ink(), parent);
    label->setWordWrap(true);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

DeviceRow::DeviceRow(const ConnectedDevice &device, bool isSelected, QWidget *parent)
    : QWidget(parent), m_device(device), m_isSelected(isSelected)
{
    m_symbol = new SymbolImage(deviceSymbolName(device.kind), 22, QFont::DemiBold, Theme::ink(), this);
    m_symbol->setFrameWidth(28);
    m_symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_name = makeText(device.name, Theme::headlineFont(), this);
    m_caption = makeText(kindCaption(device.kind), Theme::captionFont(), this);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(m_name);
    texts->addWidget(m_caption);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(16);
    row->addWidget(m_symbol, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);

    // As tall as the wrapped name needs at the row's width; the list's
    // trailing stretch takes the height that is left.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    applyColours();
}

void DeviceRow::setSelected(bool isSelected)
{
    if (isSelected == m_isSelected)
        return;
    m_isSelected = isSelected;
    applyColours();
    update();
}

void DeviceRow::applyColours()
{
    // White on the ink fill when selected; the caption drops to 80% white so it still reads as
    // secondary.
    const QColor foreground = m_isSelected ? QColor(Qt::white) : Theme::ink();
    QColor caption = Theme::muted();
    if (m_isSelected) {
        caption = Qt::white;
        caption.setAlphaF(0.8f);
    }
    m_symbol->setColor(foreground);
    Theme::setTextColour(m_name, foreground);
    Theme::setTextColour(m_caption, caption);
}

void DeviceRow::paintEvent(QPaintEvent *)
{
    // Unselected rows paint nothing and show the sidebar's background through them.
    if (!m_isSelected)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(shape, Theme::ink());
}

void DeviceRow::mousePressEvent(QMouseEvent *event)
{
    // Only a left press arms a click; other buttons go to QWidget so they can propagate.
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void DeviceRow::mouseReleaseEvent(QMouseEvent *event)
{
    // m_pressed makes a release count only when the press began on this row; a release outside the
    // rectangle disarms it without emitting, so dragging off cancels the click.
    if (event->button() == Qt::LeftButton && m_pressed) {
        m_pressed = false;
        event->accept();
        if (rect().contains(event->position().toPoint()))
            Q_EMIT clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}
