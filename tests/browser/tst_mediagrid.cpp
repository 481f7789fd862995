#include "browser/MediaGrid.h"
#include "browser/MediaTile.h"

#include "app/Theme.h"
#include "mediagrid_fixture.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <limits>
#include <memory>

namespace {

bool near(QRgb pixel, QRgb expected, int tolerance = 3)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

QString describe(QRgb p)
{
    return QStringLiteral("(%1, %2, %3)").arg(qRed(p)).arg(qGreen(p)).arg(qBlue(p));
}

// The grid drawn at one pixel per point, in viewport coordinates.
QImage snapshot(MediaGrid &grid)
{
    return grid.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The viewport pixel that holds a content point.
QPoint onScreen(const MediaGrid &grid, QPointF content)
{
    const QPointF p = content - QPointF(0, grid.verticalScrollBar()->value());
    return {int(std::floor(p.x())), int(std::floor(p.y()))};
}

// Paints the grid until every thumbnail in view is decoded: a paint starts
// the decodes of the tiles it draws, and they come back on the event loop.
bool thumbnailsDecoded(MediaGrid &grid)
{
    for (int paints = 0; paints < 10; ++paints) {
        grid.viewport()->repaint();
        if (grid.imageCache().pendingCount() == 0)
            return true;
        if (!QTest::qWaitFor([&] { return grid.imageCache().pendingCount() == 0; }, 10000))
            return false;
    }
    return false;
}

void scrollTo(MediaGrid &grid, int value)
{
    grid.verticalScrollBar()->setValue(value);
}

} // namespace

class TestMediaGrid : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QVERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void columnsForWidth_data();
    void columnsForWidth();
    void layoutCentresTheBlockInContentCoordinates_data();
    void layoutCentresTheBlockInContentCoordinates();
    void tilesInViewReportTheirFrames();
    void resizeReflowsTheTiles();
    void scrollBarTakesNoColumnWidth_data();
    void scrollBarTakesNoColumnWidth();

    void tilesComingIntoViewRequestTheirThumbnailsOnce();
    void hiddenGridRequestsNothing();
    void rebuiltListRequestsOnlyNewTiles();

    void thumbnailFillsTheSquare();
    void undecodableThumbnailKeepsThePlaceholder_data();
    void undecodableThumbnailKeepsThePlaceholder();
    void thumbnailIsDecodedOncePerBytes();
    void decodedImagesStayNearTheView();
    void oddImagesAreCroppedNotGrown();
    void everyTileShowsItsOwnThumbnail();
    void decodingNeverHoldsUpThePaint();
    void memoryBoundKeepsTheTilesInViewAndTheLatest();
    void gridGoesWhileDecodesAreUnderway();

    void selectionAndHoverMarks();
    void longNameIsShortenedInTheMiddle();

    void hundredThousandFilesMakeNoWidgetPerFile();
};

// ---------------------------------------------------------------- layout

void TestMediaGrid::columnsForWidth_data()
{
    QTest::addColumn<double>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("zero") << 0.0 << 2;
    QTest::newRow("negative") << -300.0 << 2;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 2;
    QTest::newRow("one column fits") << 200.0 << 2;
    QTest::newRow("469") << 469.0 << 2;
    QTest::newRow("469.99") << 469.99 << 2;
    QTest::newRow("470") << 470.0 << 3;
    QTest::newRow("615") << 615.0 << 3;
    QTest::newRow("616") << 616.0 << 4;
    QTest::newRow("761.5") << 761.5 << 4;
    QTest::newRow("762") << 762.0 << 5;
    QTest::newRow("907") << 907.0 << 5;
    QTest::newRow("908") << 908.0 << 6;
    QTest::newRow("1199") << 1199.0 << 7;
    QTest::newRow("1200") << 1200.0 << 8;
}

void TestMediaGrid::columnsForWidth()
{
    QFETCH(double, width);
    QFETCH(int, columns);
    QCOMPARE(MediaGrid::gridColumns(width), columns);
}

void TestMediaGrid::layoutCentresTheBlockInContentCoordinates_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("wide") << 1000 << 6;
    QTest::newRow("threshold") << 616 << 4;
    QTest::newRow("too narrow for two") << 300 << 2;
}

void TestMediaGrid::layoutCentresTheBlockInContentCoordinates()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    GridSourceFixture source;
    source.items = makeGridItems(200);
    MediaGrid grid(source);
    grid.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid.resize(width, 500);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    QCOMPARE(grid.columns(), columns);
    const QSizeF tile = MediaTile::size();
    const QRectF first = grid.tileFrame(0);
    const QRectF lastInRow = grid.tileFrame(columns - 1);
    QCOMPARE(first.size(), tile);
    QCOMPARE(first.top(), 24.0);
    // Equal space left and right of the block, to the point.
    QVERIFY2(std::abs(first.left() - (width - lastInRow.right())) <= 1,
             qPrintable(QStringLiteral("%1 | %2").arg(first.left()).arg(width - lastInRow.right())));
    QCOMPARE(grid.tileFrame(1).left() - first.right(), 16.0);
    QCOMPARE(grid.tileFrame(columns).topLeft(), QPointF(first.left(), first.bottom() + 16));
    const int rows = (200 + columns - 1) / columns;
    QCOMPARE(grid.contentHeight(), 48 + rows * tile.height() + (rows - 1) * 16);

    // Frames and hit tests do not move when the view scrolls.
    const QRectF far = grid.tileFrame(3 * columns + 1);
    scrollTo(grid, 400);
    QCOMPARE(grid.tileFrame(3 * columns + 1), far);
    QCOMPARE(grid.tileAt(far.center()), std::optional<qsizetype>(3 * columns + 1));
    QCOMPARE(grid.tileAt(far.topRight() + QPointF(8, 0)), std::nullopt); // the space between columns
    QCOMPARE(grid.tileAt(far.bottomLeft() + QPointF(0, 8)), std::nullopt); // the space between rows
    QCOMPARE(grid.tileAt({first.left() + 5, 10}), std::nullopt);           // the padding
}

void TestMediaGrid::tilesInViewReportTheirFrames()
{
    GridSourceFixture source;
    source.items = makeGridItems(500);
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    const auto check = [&] {
        const auto [first, end] = grid.tilesInView();
        QVERIFY(end > first);
        QCOMPARE(source.frames.size(), end - first);
        for (qsizetype i = first; i < end; ++i)
            QCOMPARE(source.frames.value(source.items[i].id), grid.tileFrame(i));
        // In view: each reported frame meets the visible band of content.
        const QRectF band(0, grid.verticalScrollBar()->value(), grid.viewport()->width(), grid.viewport()->height());
        for (const QRectF &frame : std::as_const(source.frames))
            QVERIFY(frame.intersects(band));
        QVERIFY(!grid.tileFrame(end).intersects(band) || end == source.items.size());
    };
    check();
    const int writes = source.frameWrites;
    grid.viewport()->update();
    QCoreApplication::processEvents();
    QCOMPARE(source.frameWrites, writes); // no new frames, no write
    scrollTo(grid, 2000);
    check();
}

void TestMediaGrid::resizeReflowsTheTiles()
{
    GridSourceFixture source;
    source.items = makeGridItems(300);
    MediaGrid grid(source);
    grid.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid.resize(700, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QCOMPARE(grid.columns(), 4);
    const qsizetype asked = source.requests.size();

    // Wider: eight columns, the same rows now hold more tiles, and only
    // those that came into view ask.
    grid.resize(1200, 600);
    QCOMPARE(grid.columns(), 8);
    const auto [first, end] = grid.tilesInView();
    QCOMPARE(source.requests.size(), end - first);
    QVERIFY(end - first > asked);
    for (qsizetype i = first; i < end; ++i)
        QCOMPARE(source.frames.value(source.items[i].id), grid.tileFrame(i));
    QCOMPARE(grid.tileFrame(8).top(), grid.tileFrame(0).bottom() + 16);

    // Narrower than two columns: two all the same.
    grid.resize(200, 600);
    QCOMPARE(grid.columns(), 2);
}

void TestMediaGrid::scrollBarTakesNoColumnWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("columns");
    QTest::newRow("four at the threshold") << 616 << 4;
    QTest::newRow("launch-size main area") << 919 << 6;
    QTest::newRow("least window") << 659 << 4;
}

// A real grid with more rows than fit and its bar shown: the columns are those
// of the formula on the grid's width, and the bar lies in the side margin,
// clear of every tile.
void TestMediaGrid::scrollBarTakesNoColumnWidth()
{
    QFETCH(int, width);
    QFETCH(int, columns);
    GridSourceFixture source;
    source.items = makeGridItems(300);
    MediaGrid grid(source);
    grid.resize(width, 500);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    QScrollBar *bar = grid.verticalScrollBar();
    QVERIFY(bar->isVisible());
    QVERIFY(bar->width() > 0);
    QCOMPARE(grid.viewport()->width(), width);
    QCOMPARE(grid.columns(), MediaGrid::gridColumns(width));
    QCOMPARE(grid.columns(), columns);
    const QRectF lastInRow = grid.tileFrame(columns - 1);
    const QPoint barLeft = bar->mapTo(&grid, QPoint(0, 0));
    QVERIFY2(lastInRow.right() <= barLeft.x(),
             qPrintable(QStringLiteral("tile ends at %1, bar starts at %2").arg(lastInRow.right()).arg(barLeft.x())));

    // The bar still scrolls the grid.
    QVERIFY(bar->maximum() > 0);
    scrollTo(grid, bar->maximum());
    const auto [first, end] = grid.tilesInView();
    QCOMPARE(end, source.items.size());
}

// ---------------------------------------------------------------- thumbnails

void TestMediaGrid::tilesComingIntoViewRequestTheirThumbnailsOnce()
{
    GridSourceFixture source;
    source.items = makeGridItems(1000);
    MediaGrid grid(source);
    grid.resize(800, 600);
    QVERIFY(source.requests.isEmpty()); // nothing before it shows
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    auto [first, end] = grid.tilesInView();
    QCOMPARE(first, 0);
    QList<QString> expected;
    for (qsizetype i = first; i < end; ++i)
        expected.append(source.items[i].id);
    QCOMPARE(source.requests, expected);

    // Repaints, selection and new thumbnails ask for nothing.
    source.selected.insert(source.items[0].id);
    grid.selectionChanged();
    source.thumbnails.insert(source.items[1].id, encodedSolidImage({10, 10}, Qt::red));
    grid.thumbnailsChanged();
    QCoreApplication::processEvents();
    QCOMPARE(source.requests, expected);

    // Scrolling by one row: only the new row asks; the rows still in view do not.
    const int row = int(MediaTile::size().height() + 16);
    scrollTo(grid, int(grid.tileFrame(0).bottom()) + 1);
    const auto [first2, end2] = grid.tilesInView();
    QCOMPARE(first2, grid.columns());
    for (qsizetype i = end; i < end2; ++i)
        expected.append(source.items[i].id);
    QCOMPARE(source.requests, expected);

    // Far away and back: the first row comes into view again and asks again.
    scrollTo(grid, 20 * row);
    QCOMPARE(source.requests.count(source.items[0].id), 1);
    scrollTo(grid, 0);
    QCOMPARE(source.requests.count(source.items[0].id), 2);
    QCOMPARE(source.requests.count(source.items[grid.columns()].id), 2);
    // Every request is for a tile that was in view at the time: nothing
    // between the first screen and the far one.
    const qsizetype between = 10 * grid.columns();
    QCOMPARE(source.requests.count(source.items[between].id), 0);
}

void TestMediaGrid::hiddenGridRequestsNothing()
{
    GridSourceFixture source;
    source.items = makeGridItems(50);
    QWidget window;
    window.resize(800, 600);
    auto *grid = new MediaGrid(source, &window);
    grid->resize(800, 600);
    grid->hide();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    grid->itemsChanged();
    QVERIFY(source.requests.isEmpty());
    grid->show();
    QVERIFY(!source.requests.isEmpty());
    const qsizetype shown = source.requests.size();
    // Shown again after being hidden: the tiles are new and ask again.
    grid->hide();
    grid->show();
    QCOMPARE(source.requests.size(), 2 * shown);
}

void TestMediaGrid::rebuiltListRequestsOnlyNewTiles()
{
    GridSourceFixture source;
    source.items = makeGridItems(60);
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    source.requests.clear();

    // The same files again: no tile is new.
    grid.itemsChanged();
    QVERIFY(source.requests.isEmpty());

    // A new file at the front pushes the others on; only it is new in view.
    MediaItem fresh = makeGridItems(1).first();
    fresh.id = QStringLiteral("fresh");
    source.items.prepend(fresh);
    grid.itemsChanged();
    QCOMPARE(source.requests, QList<QString>{QStringLiteral("fresh")});
}

void TestMediaGrid::thumbnailFillsTheSquare()
{
    GridSourceFixture source;
    source.items = makeGridItems(4);
    // Wide and tall images both cover the whole square.
    source.thumbnails.insert(source.items[0].id, encodedSolidImage({400, 100}, QColor(20, 120, 200)));
    source.thumbnails.insert(source.items[1].id, encodedSolidImage({30, 90}, QColor(200, 40, 40), "JPEG"));
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QVERIFY(thumbnailsDecoded(grid));
    const QImage image = snapshot(grid);
    const QList<QRgb> colours{qRgb(20, 120, 200), qRgb(200, 40, 40)};
    for (int i = 0; i < 2; ++i) {
        const QRectF square(grid.tileFrame(i).topLeft(), QSizeF(130, 130));
        for (QPointF p : {square.center(), square.topLeft() + QPointF(20, 3), square.bottomRight() - QPointF(3, 20)}) {
            const QRgb pixel = image.pixel(onScreen(grid, p));
            QVERIFY2(near(pixel, colours[i], 8), qPrintable(describe(pixel)));
        }
        // Rounded: the very corner shows the page behind.
        QVERIFY(near(image.pixel(onScreen(grid, square.topLeft() + QPointF(0.5, 0.5))), Theme::canvas().rgb(), 6));
    }
}

void TestMediaGrid::undecodableThumbnailKeepsThePlaceholder_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not an image") << QByteArray("this is no picture at all");
    QTest::newRow("truncated PNG") << encodedSolidImage({50, 50}, Qt::red).left(40);
    QTest::newRow("bare JPEG marker") << QByteArray("\xFF\xD8\xFF\xE0", 4);
}

void TestMediaGrid::undecodableThumbnailKeepsThePlaceholder()
{
    QFETCH(QByteArray, bytes);
    GridSourceFixture source;
    source.items = makeGridItems(2, 2); // a photo and a video
    source.thumbnails.insert(source.items[0].id, bytes);
    source.thumbnails.insert(source.items[1].id, bytes);
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QVERIFY(thumbnailsDecoded(grid)); // the decode has failed, not yet to come
    const QImage image = snapshot(grid);
    for (int i = 0; i < 2; ++i) {
        const QRectF square(grid.tileFrame(i).topLeft(), QSizeF(130, 130));
        // The surface fill, with the kind's symbol in the muted colour in the middle.
        const QRgb edge = image.pixel(onScreen(grid, square.topLeft() + QPointF(20, 10)));
        QVERIFY2(near(edge, Theme::surface().rgb()), qPrintable(describe(edge)));
        bool symbol = false;
        for (int dx = -18; dx <= 18 && !symbol; ++dx)
            symbol = near(image.pixel(onScreen(grid, square.center() + QPointF(dx, 0))), Theme::muted().rgb(), 12);
        QVERIFY(symbol);
    }
    QVERIFY(grid.imageCache().decodeCount() <= 2); // a failure is remembered too
}

void TestMediaGrid::thumbnailIsDecodedOncePerBytes()
{
    GridSourceFixture source;
    source.items = makeGridItems(30);
    for (const MediaItem &item : std::as_const(source.items))
        source.thumbnails.insert(item.id, encodedSolidImage({60, 60}, Qt::darkGreen));
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QVERIFY(thumbnailsDecoded(grid));
    const qint64 decoded = grid.imageCache().decodeCount();
    QVERIFY(decoded > 0);
    for (int i = 0; i < 5; ++i) {
        source.selected.insert(source.items[i].id);
        grid.selectionChanged();
        snapshot(grid);
    }
    QCOMPARE(grid.imageCache().decodeCount(), decoded);

    // New bytes for one file: that one is decoded again, and shows.
    source.thumbnails.insert(source.items[0].id, encodedSolidImage({60, 60}, Qt::yellow));
    grid.thumbnailsChanged();
    QVERIFY(thumbnailsDecoded(grid));
    const QImage image = snapshot(grid);
    QCOMPARE(grid.imageCache().decodeCount(), decoded + 1);
    QVERIFY(near(image.pixel(onScreen(grid, grid.tileFrame(0).topLeft() + QPointF(65, 65))), qRgb(255, 255, 0), 6));
}

void TestMediaGrid::decodedImagesStayNearTheView()
{
    GridSourceFixture source;
    source.items = makeGridItems(3000);
    const QByteArray bytes = encodedSolidImage({40, 40}, Qt::blue);
    for (const MediaItem &item : std::as_const(source.items))
        source.thumbnails.insert(item.id, bytes);
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    const int rowPitch = int(MediaTile::size().height() + 16);
    const auto [first0, end0] = grid.tilesInView();
    const qsizetype perScreen = end0 - first0;
    for (int y = 0; y <= grid.verticalScrollBar()->maximum(); y += 2 * rowPitch + 7) {
        scrollTo(grid, y);
        QVERIFY(thumbnailsDecoded(grid));
    }
    // Two screens above and below the view, a row's slack each way.
    QVERIFY2(grid.imageCache().size() <= 6 * perScreen, qPrintable(QString::number(grid.imageCache().size())));
    const auto [first, end] = grid.tilesInView();
    for (qsizetype i = first; i < end; ++i)
        QVERIFY(grid.imageCache().contains(source.items[i].id));
    QVERIFY(!grid.imageCache().contains(source.items[0].id));
}

void TestMediaGrid::oddImagesAreCroppedNotGrown()
{
    // A hairline image would grow to 130 x 1.3 million pixels if scaled
    // before it is cut; it must come out as the square.
    const QImage thin = ThumbnailImageCache::decode(encodedSolidImage({1, 10000}, Qt::red), 130, 2);
    QCOMPARE(thin.size(), QSize(260, 260));
    QCOMPARE(thin.devicePixelRatio(), 2.0);
    const QImage big = ThumbnailImageCache::decode(encodedSolidImage({3000, 2000}, Qt::green, "JPEG"), 130, 1);
    QCOMPARE(big.size(), QSize(130, 130));
    QVERIFY(ThumbnailImageCache::decode(QByteArray(), 130, 1).isNull());
}

void TestMediaGrid::everyTileShowsItsOwnThumbnail()
{
    // Pictures decoded on other threads come back in any order: each lands
    // on its own tile, and the tiles without one keep their placeholder.
    GridSourceFixture source;
    source.items = makeGridItems(24);
    QList<QColor> colours;
    for (int i = 0; i < 24; ++i) {
        colours.append(QColor::fromHsv(i * 15, 200, 220));
        if (i % 8 != 5)
            source.thumbnails.insert(source.items[i].id, encodedSolidImage({64, 48}, colours[i]));
    }
    source.thumbnails.insert(source.items[13].id, QByteArray("no picture"));
    MediaGrid grid(source);
    grid.resize(1000, 900);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    const auto [first, end] = grid.tilesInView();
    QVERIFY(end - first >= 18);
    QVERIFY(thumbnailsDecoded(grid));
    const QImage image = snapshot(grid);
    for (qsizetype i = first; i < end; ++i) {
        const QRectF square(grid.tileFrame(i).topLeft(), QSizeF(130, 130));
        const QRgb edge = image.pixel(onScreen(grid, square.topLeft() + QPointF(20, 10)));
        const bool placeholder = i % 8 == 5 || i == 13;
        const QRgb expected = placeholder ? Theme::surface().rgb() : colours[i].rgb();
        QVERIFY2(near(edge, expected, 8), qPrintable(QStringLiteral("tile %1: %2").arg(i).arg(describe(edge))));
    }
}

void TestMediaGrid::decodingNeverHoldsUpThePaint()
{
    ThumbnailImageCache cache(130, &MediaTile::shaped);
    QSignalSpy ready(&cache, &ThumbnailImageCache::imageReady);
    const QByteArray red = encodedSolidImage({60, 60}, Qt::red);
    const auto centre = [](const QImage &image) { return image.pixel(65, 65); };

    // The first ask starts the decode and shows the placeholder; asking
    // again while it runs starts no second one.
    QVERIFY(cache.image(QStringLiteral("a"), red, 1).isNull());
    QVERIFY(cache.image(QStringLiteral("a"), red, 1).isNull());
    QCOMPARE(cache.pendingCount(), 1);
    QCOMPARE(cache.decodeCount(), 1);
    QTRY_COMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).toString(), QStringLiteral("a"));
    const QImage shown = cache.image(QStringLiteral("a"), red, 1);
    QCOMPARE(shown.size(), QSize(130, 130));
    QVERIFY(near(centre(shown), qRgb(255, 0, 0)));
    QCOMPARE(qAlpha(shown.pixel(0, 0)), 0); // cut to the tile's shape on the way
    QCOMPARE(cache.cost(), shown.sizeInBytes());

    // New bytes: the older picture stands in until the new one is ready.
    const QByteArray blue = encodedSolidImage({60, 60}, Qt::blue);
    QVERIFY(near(centre(cache.image(QStringLiteral("a"), blue, 1)), qRgb(255, 0, 0)));
    QTRY_COMPARE(ready.count(), 2);
    QVERIFY(near(centre(cache.image(QStringLiteral("a"), blue, 1)), qRgb(0, 0, 255)));

    // Bytes replaced before their decode came back: only the latest show,
    // whatever order the decodes finish in.
    const QByteArray green = encodedSolidImage({60, 60}, Qt::green);
    for (const QByteArray &bytes : {red, green, blue})
        cache.image(QStringLiteral("b"), bytes, 1);
    QTRY_COMPARE(cache.pendingCount(), 0);
    QCoreApplication::processEvents();
    QVERIFY(near(centre(cache.image(QStringLiteral("b"), blue, 1)), qRgb(0, 0, 255)));

    // Another pixel ratio is decoded afresh, at that many pixels.
    QVERIFY(cache.isDecoded(QStringLiteral("b")));
    cache.image(QStringLiteral("b"), blue, 2);
    QVERIFY(!cache.isDecoded(QStringLiteral("b")));
    QTRY_VERIFY(cache.isDecoded(QStringLiteral("b")));
    QCOMPARE(cache.image(QStringLiteral("b"), blue, 2).size(), QSize(260, 260));

    // A decode of an image let go never comes back into the cache.
    cache.image(QStringLiteral("c"), green, 1);
    cache.retainOnly({QStringLiteral("a")});
    QCOMPARE(cache.pendingCount(), 0);
    QVERIFY(!cache.contains(QStringLiteral("c")) && !cache.contains(QStringLiteral("b")));
    QCOMPARE(cache.cost(), cache.image(QStringLiteral("a"), blue, 1).sizeInBytes());
}

void TestMediaGrid::memoryBoundKeepsTheTilesInViewAndTheLatest()
{
    ThumbnailImageCache cache(130);
    const qint64 one = 130 * 130 * 4;
    cache.setCostLimit(4 * one);
    const QStringList pinned{QStringLiteral("p0"), QStringLiteral("p1")};
    cache.setPinned({pinned.begin(), pinned.end()});
    QStringList ids = pinned;
    for (int i = 0; i < 10; ++i)
        ids << QStringLiteral("i%1").arg(i);
    QHash<QString, QByteArray> bytes;
    for (int i = 0; i < ids.size(); ++i) {
        bytes.insert(ids[i], encodedSolidImage({40, 40}, QColor::fromHsv(i * 30, 200, 200)));
        cache.image(ids[i], bytes[ids[i]], 1);
    }
    QTRY_COMPARE(cache.pendingCount(), 0);
    QVERIFY2(cache.cost() <= 4 * one, qPrintable(QString::number(cache.cost())));
    // The pinned ones, the oldest asked, stay; of the rest the latest asked.
    for (const QString &id : {QStringLiteral("p0"), QStringLiteral("p1"), QStringLiteral("i8"), QStringLiteral("i9")})
        QVERIFY2(cache.isDecoded(id) && !cache.image(id, bytes[id], 1).isNull(), qPrintable(id));
    QVERIFY(!cache.contains(QStringLiteral("i0")));

    // One let go is decoded again when it is painted again.
    const qint64 decoded = cache.decodeCount();
    QVERIFY(cache.image(QStringLiteral("i0"), bytes[QStringLiteral("i0")], 1).isNull());
    QCOMPARE(cache.decodeCount(), decoded + 1);
    QTRY_VERIFY(!cache.image(QStringLiteral("i0"), bytes[QStringLiteral("i0")], 1).isNull());
    QVERIFY(cache.cost() <= 4 * one);

    // A lower bound lets go at once.
    cache.setCostLimit(2 * one);
    QCOMPARE(cache.cost(), 2 * one);
    QVERIFY(cache.isDecoded(QStringLiteral("p0")) && cache.isDecoded(QStringLiteral("p1")));
}

void TestMediaGrid::gridGoesWhileDecodesAreUnderway()
{
    GridSourceFixture source;
    source.items = makeGridItems(200);
    const QByteArray big = encodedSolidImage({1600, 1200}, Qt::darkCyan, "JPEG");
    for (const MediaItem &item : std::as_const(source.items))
        source.thumbnails.insert(item.id, big);
    auto grid = std::make_unique<MediaGrid>(source);
    grid->resize(1000, 900);
    grid->show();
    QVERIFY(QTest::qWaitForWindowExposed(grid.get()));
    // New bytes for every tile: the next paint starts a decode for each in view.
    const QByteArray other = encodedSolidImage({1600, 1200}, Qt::darkRed, "JPEG");
    for (const MediaItem &item : std::as_const(source.items))
        source.thumbnails.insert(item.id, other);
    grid->viewport()->repaint();
    QVERIFY(grid->imageCache().pendingCount() > 10);
    // Gone with decodes running and results queued: nothing may reach it.
    grid.reset();
    QCoreApplication::processEvents();
    QVERIFY(QApplication::topLevelWidgets().isEmpty());
}

// ---------------------------------------------------------------- tile look

void TestMediaGrid::selectionAndHoverMarks()
{
    GridSourceFixture source;
    source.items = makeGridItems(3);
    for (const MediaItem &item : std::as_const(source.items))
        source.thumbnails.insert(item.id, encodedSolidImage({50, 50}, Qt::white));
    source.selected = source.idsAt({0});
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    // The pointer over tile 1.
    const QPoint over = onScreen(grid, grid.tileFrame(1).center());
    QMouseEvent move(QEvent::MouseMove, over, grid.viewport()->mapToGlobal(over), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(grid.viewport(), &move);
    QCOMPARE(grid.hoveredID(), std::optional<QString>(source.items[1].id));
    QVERIFY(thumbnailsDecoded(grid));
    const QImage image = snapshot(grid);

    // The border's width: how much of a full stroke colour the pixels
    // inside the square's left edge carry over the white picture. The
    // stroke is centred on the edge, so half of it lies inside; the shadow
    // lies outside only.
    const auto borderWidth = [&](int i, QRgb stroke) {
        const QRectF square(grid.tileFrame(i).topLeft(), QSizeF(130, 130));
        double width = 0;
        for (int x = int(square.left()); x < int(square.left()) + 4; ++x) {
            const int red = qRed(image.pixel(onScreen(grid, QPointF(x + 0.5, square.center().y()))));
            width += std::clamp(double(255 - red) / (255 - qRed(stroke)), 0.0, 1.0);
        }
        return 2 * width;
    };
    const auto describeWidth = [](double w) { return qPrintable(QString::number(w)); };
    // Selected: a 3-point ink border and the accent badge in the top right corner.
    const double selectedWidth = borderWidth(0, Theme::ink().rgb());
    QVERIFY2(std::abs(selectedWidth - 3) < 0.4, describeWidth(selectedWidth));
    const QRectF square0(grid.tileFrame(0).topLeft(), QSizeF(130, 130));
    bool badge = false;
    for (int x = int(square0.right()) - 28; x < int(square0.right()) - 6 && !badge; ++x) {
        for (int y = int(square0.top()) + 6; y < int(square0.top()) + 28 && !badge; ++y)
            badge = near(image.pixel(onScreen(grid, QPointF(x, y))), Theme::accent().rgb(), 4);
    }
    QVERIFY(badge);

    // Hovered, not selected: 1.5 points of the muted colour at 0.6.
    const QRgb hoverStroke = qRgb(qRound(0.6 * Theme::muted().red() + 0.4 * 255), 0, 0);
    const double hoveredWidth = borderWidth(1, hoverStroke);
    QVERIFY2(std::abs(hoveredWidth - 1.5) < 0.4, describeWidth(hoveredWidth));
    QVERIFY2(borderWidth(1, Theme::ink().rgb()) < 1, describeWidth(borderWidth(1, Theme::ink().rgb())));
    // Neither: no border, only the faint shadow.
    QVERIFY2(borderWidth(2, Theme::ink().rgb()) < 0.1, describeWidth(borderWidth(2, Theme::ink().rgb())));

    // The pointer leaves: no tile hovers.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(grid.viewport(), &leave);
    QCOMPARE(grid.hoveredID(), std::nullopt);
}

void TestMediaGrid::longNameIsShortenedInTheMiddle()
{
    GridSourceFixture source;
    source.items = makeGridItems(1);
    source.items[0].filename = QStringLiteral("A_very_long_file_name_from_a_camera_that_never_ends_XYZ.JPG");
    MediaGrid grid(source);
    grid.resize(800, 600);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    const QImage image = snapshot(grid);
    const QRectF frame = grid.tileFrame(0);
    const QRectF captionBand(frame.left() - 40, frame.top() + 130 + 8, frame.width() + 80,
                             frame.height() - 138);
    // Ink of the name stays within the column.
    int left = INT_MAX, right = INT_MIN;
    for (int y = int(captionBand.top()); y < int(captionBand.bottom()); ++y) {
        for (int x = int(captionBand.left()); x < int(captionBand.right()); ++x) {
            if (qRed(image.pixel(onScreen(grid, QPointF(x, y)))) < 100) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    }
    QVERIFY(left >= frame.left() && right <= frame.right());
    QVERIFY(right - left > 100); // it does use the column

    // Both ends stay; the middle gives way.
    const QString shown = MediaTile{source.items[0], {}, false, false}.nameText();
    QVERIFY2(shown.startsWith(QStringLiteral("A_very")) && shown.endsWith(QStringLiteral("XYZ.JPG"))
                 && shown.contains(QChar(0x2026)),
             qPrintable(shown));
    // A short name stands as it is; line breaks from a device become spaces.
    MediaItem item = source.items[0];
    item.filename = QStringLiteral("IMG_1.JPG");
    const auto nameOf = [](const MediaItem &file) { return MediaTile{file, {}, false, false}.nameText(); };
    QCOMPARE(nameOf(item), item.filename);
    item.filename = QStringLiteral("a\nb\tc");
    QCOMPARE(nameOf(item), QStringLiteral("a b c"));
}

// ---------------------------------------------------------------- scale

void TestMediaGrid::hundredThousandFilesMakeNoWidgetPerFile()
{
    GridSourceFixture source;
    source.items = makeGridItems(100000, 7);
    MediaGrid grid(source);
    grid.resize(1000, 700);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));
    QVERIFY(grid.findChildren<QObject *>().size() < 30);
    const auto [first, end] = grid.tilesInView();
    QVERIFY(end - first < 60);
    QCOMPARE(source.requests.size(), end - first);
    QCOMPARE(source.frames.size(), end - first);

    // The far end of the list is reachable and asks only for what shows there.
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
    const auto [lastFirst, lastEnd] = grid.tilesInView();
    QCOMPARE(lastEnd, 100000);
    QCOMPARE(source.requests.size(), (end - first) + (lastEnd - lastFirst));
    QCOMPARE(source.requests.last(), source.items.last().id);
    QVERIFY(grid.tileFrame(99999).bottom() + 24 <= grid.contentHeight() + 0.5);
    snapshot(grid);
    QVERIFY(grid.findChildren<QObject *>().size() < 30);
}

QTEST_MAIN(TestMediaGrid)
#include "tst_mediagrid.moc"
