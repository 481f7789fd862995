/*
 * Defines the palette's colours and the type scale as function-local statics returned by
 * reference. It also holds three helpers that apply those values to a widget through its palette.
 * Every font of the scale comes from systemFont, so it is the desktop's general font with only the
 * pixel size, weight and slant overridden.
 */
#include "app/Theme.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

#include <QFontDatabase>

namespace Theme {

const QColor &canvas()
{
    static const QColor c(245, 245, 244);
    return c;
}

const QColor &surface()
{
    static const QColor c(250, 250, 250);
    return c;
}

const QColor &ink()
{
    static const QColor c(10, 10, 10);
    return c;
}

const QColor &muted()
{
    static const QColor c(142, 142, 142);
    return c;
}

const QColor &accent()
{
    static const QColor c(255, 107, 53);
    return c;
}

const QColor &hairline()
{
    static const QColor c(229, 229, 228);
    return c;
}

const QColor &standardRed()
{
    static const QColor c(255, 59, 48);
    return c;
}

QFont systemFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    // Italic is cleared so every font of the scale is upright, whatever the desktop's general font
    // is set to.
    font.setItalic(false);
    return font;
}

const QFont &displayFont()
{
    static const QFont f = systemFont(40, QFont::ExtraBold);
    return f;
}

const QFont &titleFont()
{
    static const QFont f = systemFont(28, QFont::Bold);
    return f;
}

const QFont &headlineFont()
{
    static const QFont f = systemFont(17, QFont::DemiBold);
    return f;
}

const QFont &bodyFont()
{
    static const QFont f = systemFont(14, QFont::Normal);
    return f;
}

const QFont &labelFont()
{
    static const QFont f = systemFont(14, QFont::DemiBold);
    return f;
}

const QFont &captionFont()
{
    static const QFont f = systemFont(11, QFont::Normal);
    return f;
}

const QFont &overlineFont()
{
    static const QFont f = systemFont(11, QFont::DemiBold);
    return f;
}

void fillBackground(QWidget *widget, const QColor &colour)
{
    // Without autoFillBackground, the Window role of a child widget would be set but never
    // painted.
    widget->setAutoFillBackground(true);
    // The widget's current palette is copied and only one role is changed, so any other roles
    // already set on it are kept.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
}

void setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

QLabel *textLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    setTextColour(label, colour);
    return label;
}

} // namespace Theme
