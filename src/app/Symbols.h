#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

class QPainter;

// The named system symbols ("iphone", "arrow.down", ...), drawn from the
// Material Icons font that is built into the executable.
namespace Symbols {

struct Entry {
    const char *name;         // the symbol name the views use
    const char *materialName; // the font's ligature name for the glyph
    char16_t codepoint;
};

// Every symbol the window draws, in no particular order.
const QList<Entry> &table();

// The glyph of a symbol name; nothing for a name the table lacks.
std::optional<char16_t> codepoint(QStringView name);

// The symbol font at a pixel size and weight. Weights above regular are
// drawn emboldened, since the font has only one.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

// Draws a symbol centred in rect. An unknown name draws nothing and warns.
void paint(QPainter &painter, const QRectF &rect, QStringView name, int pixelSize, const QColor &color,
           QFont::Weight weight = QFont::Normal);

// The symbol's box: its advance by the font's line height.
QSizeF size(QStringView name, int pixelSize, QFont::Weight weight = QFont::Normal);

// The symbol as an icon, for toolbar actions and menu items.
QIcon icon(QStringView name, int pixelSize, const QColor &color, QFont::Weight weight = QFont::Normal);

} // namespace Symbols
