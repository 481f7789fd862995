/*
 * Qt Test cases for the custom controls ThickBar, PillButton, SelectablePill and SectionLabel,
 * checked through their size hints, geometry and drawn pixels. Most cases draw a control offscreen
 * onto a white RGB32 image with render. They then compare pixels against Theme colours with near,
 * whose small per-channel tolerance absorbs antialiasing. overWhite predicts the colour a fill of
 * a given opacity gives over that white page. Cases that click show the widget and wait for it to
 * be exposed first, so the mouse events reach a real window.
 */
#include "app/PillButton.h"
#include "app/SectionLabel.h"
#include "app/SelectablePill.h"
#include "app/Symbols.h"
#include "app/ThickBar.h"
#include "app/Theme.h"

#include <QFontMetricsF>
#include <QImage>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>
#include <limits>
#include <optional>

namespace {

// Renders a control over a white page, so translucent and clear parts show
// against a known colour.
QImage render(QWidget &widget)
{
    // Filling white first matters: render is given DrawChildren without DrawWindowBackground, so
    // wherever the control paints nothing, the white fill stays.
    QImage image(widget.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Compares red, green and blue separately and ignores alpha. The default tolerance of 3 covers
// rounding at antialiased edges.
bool near(QRgb pixel, QRgb expected, int tolerance = 3)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

// Opacity a over white.
QRgb overWhite(const QColor &c, double a)
{
    // Blends each channel toward white. For example, a channel of 0 at opacity 0.5 gives 0 × 0.5 +
    // 255 × 0.5 = 127.5, which rounds to 128.
    const auto mix = [a](int v) { return int(std::lround(v * a + 255 * (1 - a))); };
    return qRgb(mix(c.red()), mix(c.green()), mix(c.blue()));
}

// Formats a pixel as "(r, g, b)" for failure messages.
QString describe(QRgb p)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(p)).arg(qGreen(p)).arg(qBlue(p));
}

} // namespace

class TestControls : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void thickBarClampsProgress_data();
    void thickBarClampsProgress();
    void thickBarKeepsItsHeight();

    void pillButtonClicksOnlyWhenEnabled_data();
    void pillButtonClicksOnlyWhenEnabled();
    void pillButtonStyles();
    void pillButtonSymbolComesFirst();
    void pillButtonGrowsWithItsTitle();
    void pillButtonGivesUpPaddingBeforeItsCaption_data();
    void pillButtonGivesUpPaddingBeforeItsCaption();

    void selectablePillLooksAndClicks();

    void sectionLabelShowsCapitals();
};

void TestControls::thickBarClampsProgress_data()
{
    QTest::addColumn<double>("progress");
    QTest::addColumn<int>("filled");
    // The bar is 200 wide, so filled is the clamped progress times 200, for example 0.25 → 50.
    // Below zero and minus infinity clamp to 0, while above one, infinity and NaN all fill to 200.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("quarter") << 0.25 << 50;
    QTest::newRow("zero") << 0.0 << 0;
    QTest::newRow("one") << 1.0 << 200;
    QTest::newRow("below zero") << -0.5 << 0;
    QTest::newRow("above one") << 1.7 << 200;
    QTest::newRow("not a number") << nan << 200;
    QTest::newRow("infinity") << inf << 200;
    QTest::newRow("minus infinity") << -inf << 0;
}

void TestControls::thickBarClampsProgress()
{
    QFETCH(double, progress);
    QFETCH(int, filled);
    // The second argument is the bar's thickness, which thickBarKeepsItsHeight shows becomes its
    // fixed height.
    ThickBar bar(progress, 8);
    bar.resize(200, 8);
    const QImage image = render(bar);
    QCOMPARE(image.size(), QSize(200, 8));

    // Along the middle line every pixel is either fill or track.
    int ink = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QRgb p = image.pixel(x, 4);
        const int toInk = qAbs(qRed(p) - Theme::ink().red());
        const int toTrack = qAbs(qRed(p) - Theme::hairline().red());
        if (toInk < toTrack)
            ++ink;
        // The 4 points at each end are skipped because the rounded caps show the page. At the fill
        // boundary, x equal to filled or filled − 1, a blended pixel is allowed.
        if (x >= 4 && x < 196) // away from the rounded ends
            QVERIFY2(near(p, Theme::ink().rgb(), 8) || near(p, Theme::hairline().rgb(), 8) || x == filled
                         || x == filled - 1,
                     qPrintable(describe(p)));
    }
    QCOMPARE(ink, filled);
}

void TestControls::thickBarKeepsItsHeight()
{
    // Inside a vertical layout on a 300 by 300 page, each bar keeps its own thickness as its
    // height and stretches only across the width.
    QWidget page;
    auto *layout = new QVBoxLayout(&page);
    auto *thick = new ThickBar(0.5, 8, &page);
    auto *thin = new ThickBar(0.5, 4, &page);
    layout->addWidget(thick);
    layout->addWidget(thin);
    page.resize(300, 300);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QCOMPARE(thick->height(), 8);
    QCOMPARE(thin->height(), 4);
    QCOMPARE(thick->width(), page.contentsRect().width() - layout->contentsMargins().left()
                                 - layout->contentsMargins().right());
}

void TestControls::pillButtonClicksOnlyWhenEnabled_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<double>("opacity");
    // A disabled button runs no action and draws its fill at 0.4 opacity.
    QTest::newRow("enabled") << true << 1 << 1.0;
    QTest::newRow("disabled") << false << 0 << 0.4;
}

void TestControls::pillButtonClicksOnlyWhenEnabled()
{
    QFETCH(bool, enabled);
    QFETCH(int, clicks);
    QFETCH(double, opacity);
    int runs = 0;
    PillButton button(QStringLiteral("Transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled, enabled,
                      [&] { ++runs; });
    button.resize(button.sizeHint());
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    // The second click lands 14 points from the right end, inside the padding, so the whole pill
    // responds and not just its caption. An enabled button therefore counts two runs.
    QTest::mouseClick(&button, Qt::LeftButton, {}, button.rect().center());
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(button.width() - 14, button.height() / 2));
    QCOMPARE(runs, 2 * clicks);

    // The ink fill just inside the leading padding, dimmed when disabled.
    const QImage image = render(button);
    // x = 12 at mid-height is past the rounded end but still inside the 24-point leading padding,
    // so only fill shows there.
    const QRgb p = image.pixel(12, image.height() / 2);
    QVERIFY2(near(p, overWhite(Theme::ink(), opacity)), qPrintable(describe(p)));
}

void TestControls::pillButtonStyles()
{
    PillButton filled(QStringLiteral("Done"), std::nullopt, PillButton::Style::filled, true, {});
    PillButton outlined(QStringLiteral("Done"), std::nullopt, PillButton::Style::outlined, true, {});
    for (PillButton *b : {&filled, &outlined})
        b->resize(b->sizeHint());
    // A pill button's size hint is 40 high.
    QCOMPARE(filled.height(), 40);
    const QImage f = render(filled);
    const QImage o = render(outlined);
    const int mid = f.width() / 2;

    // Filled: ink right up to its top edge, no border.
    QVERIFY2(near(f.pixel(mid, 0), Theme::ink().rgb()), qPrintable(describe(f.pixel(mid, 0))));
    QVERIFY(near(f.pixel(10, 20), Theme::ink().rgb()));
    // Outlined: half a hairline inside the edge, and the page showing through.
    QVERIFY2(near(o.pixel(mid, 0), overWhite(Theme::hairline(), 0.5)), qPrintable(describe(o.pixel(mid, 0))));
    QVERIFY2(near(o.pixel(mid, o.height() - 1), overWhite(Theme::hairline(), 0.5)),
             qPrintable(describe(o.pixel(mid, o.height() - 1))));
    QVERIFY(near(o.pixel(mid, 1), qRgb(255, 255, 255)));
    QVERIFY(near(o.pixel(10, 20), qRgb(255, 255, 255)));
}

void TestControls::pillButtonSymbolComesFirst()
{
    PillButton plain(QStringLiteral("Start transfer"), std::nullopt, PillButton::Style::filled, true, {});
    PillButton withSymbol(QStringLiteral("Start transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled,
                          true, {});
    // The symbol is measured at 13 points, bold, the size the button's width is checked against.
    const qreal symbolWidth = Symbols::size(u"arrow.down", 13, QFont::Bold).width();
    QVERIFY(symbolWidth > 0);
    // The symbol adds its own width plus a 6-point gap to the button, within 1 point of rounding.
    QVERIFY(qAbs(withSymbol.sizeHint().width() - plain.sizeHint().width() - (symbolWidth + 6)) <= 1);
    // The width is 24 points of padding on each side plus the caption's advance, rounded up. For
    // example, an advance of 100.3 gives qCeil(148.3) = 149.
    QCOMPARE(plain.sizeHint().width(),
             qCeil(48 + QFontMetricsF(Theme::labelFont()).horizontalAdvance(QStringLiteral("Start transfer"))));

    // White content starts after the 24-point padding, with the symbol: the
    // first white column lies within the symbol's box, and the caption's
    // first letter begins 6 points after it.
    withSymbol.resize(withSymbol.sizeHint());
    const QImage image = render(withSymbol);
    // On the ink fill, the caption and symbol are white, so a column with any red value above 128
    // holds part of them.
    const auto columnHasWhite = [&](int x) {
        for (int y = 0; y < image.height(); ++y) {
            if (qRed(image.pixel(x, y)) > 128)
                return true;
        }
        return false;
    };
    int first = -1;
    // The scan starts at x = 20 and stops 20 before the end, away from the rounded ends where the
    // white page shows.
    for (int x = 20; x < image.width() - 20 && first < 0; ++x) {
        if (columnHasWhite(x))
            first = x;
    }
    QVERIFY(first >= 24 && first < 24 + symbolWidth);
    // There is a blank gap between the symbol and the caption.
    bool gap = false;
    // The scan runs from the last column of the symbol's box to 6 points past it. At least one
    // column in that range must be free of white.
    for (int x = qCeil(24 + symbolWidth) - 1; x <= qFloor(24 + symbolWidth + 6); ++x)
        gap = gap || !columnHasWhite(x);
    QVERIFY(gap);
}

void TestControls::pillButtonGrowsWithItsTitle()
{
    PillButton button(QStringLiteral("Cancel"), std::nullopt, PillButton::Style::outlined, true, {});
    const int before = button.sizeHint().width();
    // Changing the title widens the size hint but leaves its height at 40.
    button.setTitle(QStringLiteral("Cancel this very long operation now"));
    QVERIFY(button.sizeHint().width() > before);
    QCOMPARE(button.sizeHint().height(), 40);
}

void TestControls::pillButtonGivesUpPaddingBeforeItsCaption_data()
{
    QTest::addColumn<std::optional<QString>>("symbol");
    QTest::addColumn<int>("narrower"); // than the ideal width
    QTest::addColumn<bool>("whole");
    const std::optional<QString> none;
    const std::optional<QString> arrow = QStringLiteral("arrow.down");
    // The ideal width is 48 points of padding plus content. Narrowing by 24 gives up half the
    // padding and the caption still fits. Narrowing by 26 elides it with an ellipsis, with or
    // without the symbol.
    QTest::newRow("ideal") << none << 0 << true;
    QTest::newRow("half the padding") << none << 24 << true;
    QTest::newRow("less than half") << none << 26 << false;
    QTest::newRow("with symbol, half the padding") << arrow << 24 << true;
    QTest::newRow("with symbol, less than half") << arrow << 26 << false;
}

void TestControls::pillButtonGivesUpPaddingBeforeItsCaption()
{
    QFETCH(std::optional<QString>, symbol);
    QFETCH(int, narrower);
    QFETCH(bool, whole);
    const QString title = QStringLiteral("Deselect all");
    PillButton button(title, symbol, PillButton::Style::outlined, true, {});
    // Narrows only the width; the height stays at 40.
    button.resize(button.sizeHint().width() - narrower, 40);
    QCOMPARE(button.shownCaption() == title, whole);
    if (!whole)
        QVERIFY(button.shownCaption().endsWith(QStringLiteral("…")));

    // The drawn caption stays centred: ink as far from the left edge as from the right.
    const QImage image = render(button);
    // Dark pixels, those with red below 128, are the caption on the outlined pill. The scan keeps
    // 2 points from the sides and 8 from the top and bottom, away from the border. Left and right
    // margins must then agree within 3.
    int left = -1;
    int right = -1;
    for (int x = 2; x < image.width() - 2; ++x) {
        for (int y = 8; y < image.height() - 8; ++y) {
            if (qRed(image.pixel(x, y)) < 128) {
                right = x;
                if (left < 0)
                    left = x;
            }
        }
    }
    QVERIFY(left > 0);
    QVERIFY2(qAbs(left - (image.width() - 1 - right)) <= 3, qPrintable(QStringLiteral("%1 %2").arg(left).arg(right)));
}

void TestControls::selectablePillLooksAndClicks()
{
    int runs = 0;
    SelectablePill on(QStringLiteral("Photos"), true, [&] { ++runs; });
    SelectablePill off(QStringLiteral("Photos"), false, [&] { ++runs; });
    for (SelectablePill *pill : {&on, &off}) {
        pill->resize(pill->sizeHint());
        pill->show();
        QVERIFY(QTest::qWaitForWindowExposed(pill));
    }
    // A pill is 32 high and 32 wider than its caption's advance, rounded up.
    QCOMPARE(on.height(), 32);
    QCOMPARE(on.width(), qCeil(32 + QFontMetricsF(Theme::labelFont()).horizontalAdvance(QStringLiteral("Photos"))));

    QTest::mouseClick(&on, Qt::LeftButton);
    QTest::mouseClick(&off, Qt::LeftButton);
    QCOMPARE(runs, 2);
    // Both clicks ran the action, yet neither pill changed state on its own.
    QVERIFY(on.isOn()); // the owner, not the pill, changes the state
    QVERIFY(!off.isOn());

    const QImage a = render(on);
    const QImage b = render(off);
    const int mid = a.width() / 2;
    // When on, the pill is filled with ink up to its edge. When off, it has a half-strength
    // hairline edge with white inside.
    QVERIFY(near(a.pixel(mid, 0), Theme::ink().rgb()));
    QVERIFY(near(a.pixel(8, 16), Theme::ink().rgb()));
    QVERIFY(near(b.pixel(mid, 0), overWhite(Theme::hairline(), 0.5)));
    QVERIFY(near(b.pixel(8, 16), qRgb(255, 255, 255)));

    // Its text is white on ink when on, ink on the page when off.
    const auto hasPixel = [](const QImage &image, QRgb colour) {
        for (int y = 8; y < image.height() - 8; ++y)
            for (int x = 16; x < image.width() - 16; ++x)
                if (near(image.pixel(x, y), colour, 20))
                    return true;
        return false;
    };
    QVERIFY(hasPixel(a, qRgb(255, 255, 255)));
    QVERIFY(hasPixel(b, Theme::ink().rgb()));
}

void TestControls::sectionLabelShowsCapitals()
{
    SectionLabel label(QStringLiteral("Folder structure"));
    // Only the shown text is upper-cased; text() keeps what was set.
    QCOMPARE(label.displayText(), QStringLiteral("FOLDER STRUCTURE"));
    QCOMPARE(label.text(), QStringLiteral("Folder structure"));

    // Capitals do not follow the user's language: a dotted capital I would
    // come from Turkish rules.
    QLocale::setDefault(QLocale(QLocale::Turkish));
    label.setText(QStringLiteral("istanbul"));
    QCOMPARE(label.displayText(), QStringLiteral("ISTANBUL"));
    // Resets the default locale to C, so the following checks see no Turkish rules.
    QLocale::setDefault(QLocale::c());

    // Two points of extra space after every letter.
    label.setText(QStringLiteral("Devices"));
    const qreal plain = QFontMetricsF(Theme::overlineFont()).horizontalAdvance(QStringLiteral("DEVICES"));
    // DEVICES has seven letters, and each adds 2 points, for 14 over the plain advance, within 2
    // points.
    QVERIFY(qAbs(label.sizeHint().width() - (plain + 7 * 2)) <= 2);

    // Drawn in the muted colour only: its darkest pixel is the muted grey.
    label.resize(label.sizeHint());
    const QImage image = render(label);
    // Takes the smallest red value over the whole image as its darkest pixel, which must match the
    // muted grey within 6.
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            darkest = qMin(darkest, qRed(image.pixel(x, y)));
    QVERIFY2(qAbs(darkest - Theme::muted().red()) <= 6, qPrintable(QString::number(darkest)));
}

QTEST_MAIN(TestControls)
#include "tst_controls.moc"
