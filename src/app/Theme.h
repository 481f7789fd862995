#pragma once

#include <QColor>
#include <QFont>

class QLabel;
class QString;
class QWidget;

// The window's one palette and type scale. Each constant is built on its
// first read and shared for the rest of the process; sizes are in
// device-independent pixels.
namespace Theme {

const QColor &canvas();   // page backgrounds
const QColor &surface();  // raised areas: sidebar, placeholders, cards
const QColor &ink();      // primary text, filled controls, selection
const QColor &muted();    // secondary text
const QColor &accent();   // attention
const QColor &hairline(); // thin borders, dividers, progress tracks
// The platform's standard red: failures, and the one action of an alert
// that destroys.
const QColor &standardRed();

const QFont &displayFont();  // 40, heavy
const QFont &titleFont();    // 28, bold
const QFont &headlineFont(); // 17, semibold
const QFont &bodyFont();     // 14, regular
const QFont &labelFont();    // 14, semibold
const QFont &captionFont();  // 11, regular
const QFont &overlineFont(); // 11, semibold

// The desktop's general font at a pixel size and weight; for the few places
// that use a size outside the scale.
QFont systemFont(int pixelSize, QFont::Weight weight);

// Fills a widget's background with one of the palette's colours.
void fillBackground(QWidget *widget, const QColor &colour);

// Sets the colour a widget's text is drawn in.
void setTextColour(QWidget *widget, const QColor &colour);

// A label that shows its text verbatim, never as rich text, in one of the
// scale's fonts and one of the palette's colours.
QLabel *textLabel(const QString &text, const QFont &font, const QColor &colour, QWidget *parent);

} // namespace Theme
