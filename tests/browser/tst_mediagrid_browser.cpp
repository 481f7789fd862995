/*
 * Tests the media grid inside the full browser view, over a simulated camera loaded through a
 * BrowserRig. Each test makes files, loads them, shows a 900x700 view, calls appear() on its
 * state, waits for the window to be exposed and drains events before it inspects the grid. The
 * tests cover three things: thumbnails are requested only for tiles in view and once per file,
 * mouse clicks write the browser state's selection and anchor, and the view can be destroyed in
 * the middle of a drag.
 */
#include "browser/BottomBar.h"
#include "browser/BrowserState.h"
#include "browser/MediaBrowserView.h"
#include "browser/MediaGrid.h"

#include "app/Theme.h"
#include "browser_fixture.h"
#include "mediagrid_fixture.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

namespace {

// Compares only red, green and blue, each within tolerance, and ignores alpha. For example,
// qRgb(30,130,90) against qRgb(30,140,90) differs by 10 in green, so it is near at 12 but not at
// 5.
bool near(QRgb pixel, QRgb expected, int tolerance)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}

// Delivers posted events, then processes pending ones, so that work queued by show() and appear()
// has run before the grid is checked.
void settle()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

// The grid in the browser, over a simulated camera.
class TestMediaGridBrowser : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each test must destroy its widgets before it ends; a top-level window left over fails here.
    void cleanup() { QVERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void showsTheLoadedFilesWithTheirThumbnails();
    void clicksChangeTheBrowsersSelection();
    void dragOutlivesNothing();
};

void TestMediaGridBrowser::showsTheLoadedFilesWithTheirThumbnails()
{
    BrowserRig rig;
    ic::CameraItemList files;
    for (int i = 0; i < 30; ++i) {
        ic::sim::FileSpec spec;
        spec.name = QStringLiteral("F%1.JPG").arg(i, 2, 10, QChar(u'0'));
        spec.creationDate = at(2024, 3, 1).addDays(-i); // newest first: list order is file order
        // File 1 gets bytes that are not an image, so its tile must keep the placeholder. Every
        // other file gets an 80x60 solid JPEG.
        spec.thumbnail = i == 1 ? QByteArray("no picture") : encodedSolidImage({80, 60}, QColor(30, 140, 90), "JPEG");
        files.push_back(rig.camera->makeFile(spec));
    }
    QVERIFY(rig.load(files));

    MediaBrowserView view(rig.library, rig.engine);
    view.resize(900, 700);
    view.show();
    view.state().appear();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    settle();
    QCOMPARE(view.currentMainArea(), view.grid());
    MediaGrid &grid = *view.grid();
    const auto [first, end] = grid.tilesInView();
    // More than four tiles are visible but not all 30, so some files stay unrequested until the
    // grid scrolls; end is exclusive.
    QVERIFY(end - first > 4 && end < 30);

    // The tiles in view asked the device, once each; the rest did not.
    for (int i = 0; i < 30; ++i) {
        const auto file = std::static_pointer_cast<ic::sim::SimFile>(files[size_t(i)]);
        // Files below end expect exactly one request and the rest none. QTRY retries until the
        // asynchronous loads have landed.
        QTRY_COMPARE(file->thumbnailRequests(), i < end ? 1 : 0);
    }
    // The cache must hold one entry per requested file, so its size equals end.
    QTRY_COMPARE(rig.library->thumbnailCache().size(), end);
    QCOMPARE(view.state().tileFrames().size(), end - first);

    // What arrived shows; bytes that are no picture keep the placeholder.
    QTRY_VERIFY(near(grid.viewport()->grab().toImage().pixel(grid.tileFrame(0).center().toPoint() - QPoint(0, 10)),
                     qRgb(30, 140, 90), 12));
    const QImage image = grid.viewport()->grab().toImage();
    // The sampled point, 20 right and 10 down from tile 1's corner, must match the theme surface
    // within 3.
    QVERIFY(near(image.pixel((grid.tileFrame(1).topLeft() + QPointF(20, 10)).toPoint()), Theme::surface().rgb(), 3));

    // Scrolling to the end asks for the rest, and the device is asked once per file.
    grid.verticalScrollBar()->setValue(grid.verticalScrollBar()->maximum());
    // Scrolling back to the top must not ask for the first tiles again, so every count stays at 1.
    grid.verticalScrollBar()->setValue(0);
    for (const auto &item : files)
        QTRY_COMPARE(std::static_pointer_cast<ic::sim::SimFile>(item)->thumbnailRequests(), 1);
}

void TestMediaGridBrowser::clicksChangeTheBrowsersSelection()
{
    BrowserRig rig;
    ic::CameraItemList files;
    for (int i = 0; i < 12; ++i)
        files.push_back(rig.file(QStringLiteral("F%1.JPG").arg(i, 2, 10, QChar(u'0')), i == 3, 1000 * (i + 1),
                                 at(2024, 3, 1).addDays(-i)));
    QVERIFY(rig.load(files));
    MediaBrowserView view(rig.library, rig.engine);
    view.resize(900, 700);
    view.show();
    view.state().appear();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    settle();
    MediaGrid &grid = *view.grid();
    QSignalSpy selection(&view.state(), &BrowserState::selectedIDsChanged);

    // Clicks at a tile's centre in viewport coordinates; this holds because the grid has not been
    // scrolled.
    const auto click = [&](int index, Qt::KeyboardModifiers modifiers) {
        QTest::mouseClick(grid.viewport(), Qt::LeftButton, modifiers, grid.tileFrame(index).center().toPoint());
    };
    click(1, Qt::NoModifier);
    // The plain click on 1 sets the anchor to 1, and the shift-click on 3 adds 1 to 3 with the
    // anchor at 3. Each click emits one selectedIDsChanged.
    click(3, Qt::ShiftModifier);
    QCOMPARE(selection.count(), 2);
    const FilteredList &shown = view.state().filtered();
    QCOMPARE(view.state().selectedIDs(), QSet<QString>({shown[1].id, shown[2].id, shown[3].id}));
    QCOMPARE(view.state().lastSelectedIndex(), std::optional<qint64>(3));
    settle();
    // Sizes are 1000*(i+1), so positions 1, 2 and 3 give 2000 + 3000 + 4000 = 9000.
    QCOMPARE(view.state().selectedTotalBytes(), 2000 + 3000 + 4000);

    // Deselect all from the bottom bar: the marks go at once.
    view.state().deselectAll();
    settle();
    QVERIFY(view.state().selectedIDs().isEmpty());
}

void TestMediaGridBrowser::dragOutlivesNothing()
{
    // A browser that goes away in the middle of a drag leaves nothing behind.
    BrowserRig rig;
    ic::CameraItemList files;
    for (int i = 0; i < 12; ++i)
        files.push_back(rig.file(QStringLiteral("F%1.JPG").arg(i), false, 1000, at(2024, 3, 1).addDays(-i)));
    QVERIFY(rig.load(files));
    auto view = std::make_unique<MediaBrowserView>(rig.library, rig.engine);
    view->resize(900, 700);
    view->show();
    view->state().appear();
    QVERIFY(QTest::qWaitForWindowExposed(view.get()));
    settle();
    MediaGrid &grid = *view->grid();
    // The press lands 8 pixels left of tile 0, in empty space, so the move that follows starts a
    // drag rather than a click.
    const QPoint start = (grid.tileFrame(0).topLeft() - QPointF(8, 0)).toPoint();
    QTest::mousePress(grid.viewport(), Qt::LeftButton, Qt::NoModifier, start);
    // The buttons argument reports the left button as still held, which makes this a drag move 200
    // right and 40 down.
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(200, 40)),
                     grid.viewport()->mapToGlobal(QPointF(start + QPoint(200, 40))), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(grid.viewport(), &move);
    QVERIFY(view->state().dragStart());
    QVERIFY(!view->state().selectedIDs().isEmpty());
    // The view is destroyed while the drag is still open. settle then runs whatever was queued,
    // and cleanup checks that nothing survives.
    view.reset();
    settle();
}

// QTEST_MAIN creates the QApplication that these widget tests need.
QTEST_MAIN(TestMediaGridBrowser)
#include "tst_mediagrid_browser.moc"
