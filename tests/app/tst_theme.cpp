/*
 * Checks the Theme palette and type scale and the Symbols glyph table and painter. Colour and font
 * rows carry pointers to the Theme getters, and each row calls its getter and compares the result
 * with the expected value. Symbol checks first resolve each name to a codepoint that the symbol
 * font holds and whose ligature lands on the same glyph. Other checks paint glyphs into
 * transparent images and measure the painted pixels with inkBounds, to check size, centring,
 * unknown names and the badge shape.
 */
#include "app/Symbols.h"
#include "app/Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QTextLayout>

class TestTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void colours_data();
    void colours();
    void fonts_data();
    void fonts();
    void constantsAreBuiltOnce();

    void everySymbolNameHasAGlyph_data();
    void everySymbolNameHasAGlyph();
    void symbolIsDrawnInSizeAndColour();
    void unknownSymbolDrawsNothing();
    void deletedSymbolIsTheCheckmarkWithAMinusBadge();
};

using ColourGetter = const QColor &(*)();
using FontGetter = const QFont &(*)();
// Registering the function-pointer types lets QTest data columns hold them, so one test body
// serves every getter.
Q_DECLARE_METATYPE(ColourGetter)
Q_DECLARE_METATYPE(FontGetter)

void TestTheme::colours_data()
{
    QTest::addColumn<ColourGetter>("colour");
    QTest::addColumn<QRgb>("rgb");
    QTest::newRow("canvas") << &Theme::canvas << qRgb(245, 245, 244);
    QTest::newRow("surface") << &Theme::surface << qRgb(250, 250, 250);
    QTest::newRow("ink") << &Theme::ink << qRgb(10, 10, 10);
    QTest::newRow("muted") << &Theme::muted << qRgb(142, 142, 142);
    QTest::newRow("accent") << &Theme::accent << qRgb(255, 107, 53);
    QTest::newRow("hairline") << &Theme::hairline << qRgb(229, 229, 228);
}

void TestTheme::colours()
{
    QFETCH(ColourGetter, colour);
    QFETCH(QRgb, rgb);
    const QColor &c = colour();
    // Checking the spec first makes a colour built in another spec fail even when it converts to
    // the same rgba value.
    QCOMPARE(c.spec(), QColor::Rgb);
    QCOMPARE(c.rgba(), rgb); // qRgb is fully opaque
}

void TestTheme::fonts_data()
{
    QTest::addColumn<FontGetter>("font");
    QTest::addColumn<int>("pixelSize");
    QTest::addColumn<int>("weight");
    QTest::newRow("display") << &Theme::displayFont << 40 << int(QFont::ExtraBold);
    QTest::newRow("title") << &Theme::titleFont << 28 << int(QFont::Bold);
    QTest::newRow("headline") << &Theme::headlineFont << 17 << int(QFont::DemiBold);
    QTest::newRow("body") << &Theme::bodyFont << 14 << int(QFont::Normal);
    QTest::newRow("label") << &Theme::labelFont << 14 << int(QFont::DemiBold);
    QTest::newRow("caption") << &Theme::captionFont << 11 << int(QFont::Normal);
    QTest::newRow("overline") << &Theme::overlineFont << 11 << int(QFont::DemiBold);
}

void TestTheme::fonts()
{
    QFETCH(FontGetter, font);
    QFETCH(int, pixelSize);
    QFETCH(int, weight);
    const QFont &f = font();
    QCOMPARE(f.pixelSize(), pixelSize);
    QCOMPARE(int(f.weight()), weight);
    // Every font is expected to use the platform's general font family, so the check holds on any
    // system.
    QCOMPARE(f.family(), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    QVERIFY(!f.italic());
}

void TestTheme::constantsAreBuiltOnce()
{
    // Equal addresses show that the getter returns a reference to one stored object rather than
    // building a new one per call; the next check shows that different fonts are separate objects.
    QCOMPARE(&Theme::canvas(), &Theme::canvas());
    QCOMPARE(&Theme::bodyFont(), &Theme::bodyFont());
    QVERIFY(&Theme::bodyFont() != &Theme::labelFont());
}

void TestTheme::everySymbolNameHasAGlyph_data()
{
    // Every symbol name that a view of the window draws.
    QTest::addColumn<QString>("name");
    for (const char *name : {"iphone", "ipad", "camera", "questionmark.circle", "arrow.clockwise", "link",
                             "arrow.down", "lock.open", "arrow.down.circle", "arrow.up.circle",
                             "arrow.down.to.line", "arrow.up.to.line", "textformat", "chevron.down",
                             "list.number", "checkmark", "checkmark.circle.fill", "checkmark.circle.badge.minus",
                             "play.fill", "photo", "video", "exclamationmark.triangle.fill", "clock",
                             "xmark.octagon.fill", "minus.circle.fill", "chevron.left", "chevron.right"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestTheme::everySymbolNameHasAGlyph()
{
    QFETCH(QString, name);
    // An empty optional means the name is not in the symbol table.
    const std::optional<char16_t> cp = Symbols::codepoint(name);
    QVERIFY2(cp, "the symbol table lacks this name");

    const QFont font = Symbols::font(24);
    // QFontInfo reports the family actually resolved, so a different family means a fallback font
    // was used instead of the symbol font.
    QVERIFY2(QFontInfo(font).family() == font.family(), "the built-in symbol font is not loaded");
    QVERIFY(QFontMetrics(font).inFontUcs4(*cp));

    // The font maps each glyph's own name to it through a ligature: the table
    // must name the glyph it means.
    const auto entry = std::find_if(Symbols::table().cbegin(), Symbols::table().cend(),
                                    [&](const Symbols::Entry &e) { return name == QLatin1String(e.name); });
    QVERIFY(entry != Symbols::table().cend());
    // Laying out the entry's materialName shapes it with the symbol font; through its ligature the
    // whole name should become a single glyph, and that glyph index must equal the one the
    // codepoint maps to. value(0) yields 0 if the codepoint maps to nothing.
    QTextLayout byName(QString::fromLatin1(entry->materialName), font);
    byName.beginLayout();
    byName.createLine();
    byName.endLayout();
    const QList<QGlyphRun> runs = byName.glyphRuns();
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs.first().glyphIndexes().size(), 1);
    const QList<quint32> byCodepoint = runs.first().rawFont().glyphIndexesForString(QString(QChar(*cp)));
    QCOMPARE(runs.first().glyphIndexes().first(), byCodepoint.value(0));
}

// Returns the smallest rectangle holding every pixel that is more than half opaque and whose red,
// green and blue equal colour exactly. If no pixel matches, the result is an empty QRect; the
// alpha of colour is ignored.
static QRect inkBounds(const QImage &image, QRgb colour)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) > 128 && qRed(p) == qRed(colour) && qGreen(p) == qGreen(colour)
                && qBlue(p) == qBlue(colour))
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

void TestTheme::symbolIsDrawnInSizeAndColour()
{
    const auto draw = [](int size) {
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        Symbols::paint(painter, image.rect(), u"iphone", size, QColor(Qt::red));
        painter.end();
        return image;
    };
    const QRect small = inkBounds(draw(22), qRgb(255, 0, 0));
    const QRect large = inkBounds(draw(44), qRgb(255, 0, 0));
    QVERIFY(!small.isEmpty());
    // The phone's outline stands inside the glyph box, centred.
    QVERIFY(small.height() > 22 / 2 && small.height() <= 22);
    // Doubling the size should double the ink height within two pixels of rounding; a small height
    // of 18 allows a large height of 34 to 38.
    QVERIFY(qAbs(large.height() - 2 * small.height()) <= 2);
    // 32 is the centre of the 64 by 64 image, so the glyph must be centred within one pixel across
    // and two pixels down.
    QVERIFY(qAbs(small.center().x() - 32) <= 1);
    QVERIFY(qAbs(small.center().y() - 32) <= 2);
}

void TestTheme::unknownSymbolDrawsNothing()
{
    QVERIFY(!Symbols::codepoint(u"no.such.symbol"));
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The warning must arrive word for word: QTest fails the test if an ignored message is never
    // emitted, so this also checks that paint reports the unknown name.
    QTest::ignoreMessage(QtWarningMsg, "Symbols: no glyph for the symbol \"no.such.symbol\"");
    Symbols::paint(painter, image.rect(), u"no.such.symbol", 24, Qt::black);
    painter.end();
    QVERIFY(inkBounds(image, qRgb(0, 0, 0)).isEmpty());
}

// The symbol of a file deleted from the device: the checkmark circle of a
// saved file, whole where the badge is not, with a filled minus badge in its
// lower trailing corner, set off from the circle by a clear ring.
void TestTheme::deletedSymbolIsTheCheckmarkWithAMinusBadge()
{
    constexpr int size = 60;
    const auto draw = [](QStringView name) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        Symbols::paint(painter, image.rect(), name, size, QColor(Qt::black));
        painter.end();
        return image;
    };
    const QImage done = draw(u"checkmark.circle.fill");
    const QImage deleted = draw(u"checkmark.circle.badge.minus");
    // The int casts truncate to pixel coordinates; alpha between the two thresholds, such as an
    // anti-aliased edge, counts as neither opaque nor clear.
    const auto opaque = [](const QImage &image, qreal x, qreal y) { return qAlpha(image.pixel(int(x), int(y))) > 200; };
    const auto clear = [](const QImage &image, qreal x, qreal y) { return qAlpha(image.pixel(int(x), int(y))) < 40; };

    // Above the badge and its ring: the same checkmark circle.
    int differing = 0;
    // With size 60 this compares rows 0 to 26, allowing up to 8 levels of alpha difference for
    // anti-aliasing.
    for (int y = 0; y < size * 45 / 100; ++y) {
        for (int x = 0; x < size; ++x)
            differing += qAbs(qAlpha(done.pixel(x, y)) - qAlpha(deleted.pixel(x, y))) > 8;
    }
    QCOMPARE(differing, 0);

    // The badge: centred at 0.8 of the glyph, a disc with a clear bar across
    // its middle; between it and the circle, nothing.
    const qreal cx = 0.8 * size, cy = 0.8 * size;
    const qreal badge = 0.6 * size;
    QVERIFY(clear(deleted, cx, cy));
    // 0.12 of the badge is 4.32 pixels, so pixel (43, 48) must still lie in the clear bar.
    QVERIFY(clear(deleted, cx - badge * 0.12, cy));
    // A quarter of the badge is 9 pixels, so pixels (48, 39) and (48, 57) must lie in the opaque
    // disc above and below the bar.
    QVERIFY(opaque(deleted, cx, cy - badge * 0.25));
    QVERIFY(opaque(deleted, cx, cy + badge * 0.25));
    // The checkmark circle is solid at the ring, the badged one clear.
    const qreal ring = badge * 10 / 24 + 0.04 * size;
    const qreal rx = cx - ring * 0.7071, ry = cy - ring * 0.7071;
    QVERIFY(opaque(done, rx, ry));
    QVERIFY(clear(deleted, rx, ry));
}

QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
