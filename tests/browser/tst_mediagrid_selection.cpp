#include "browser/MediaGrid.h"
#include "browser/MediaTile.h"

#include "mediagrid_fixture.h"

#include <QScrollBar>
#include <QTest>

namespace {

// A grid over the fixture, shown, with a clock the test steps by hand.
struct Harness {
    GridSourceFixture source;
    std::unique_ptr<MediaGrid> grid;
    QDateTime now = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

    explicit Harness(int count = 40)
    {
        source.items = makeGridItems(count);
        grid = std::make_unique<MediaGrid>(source);
        grid->pointerSelection().setClock([this] { return now; });
        grid->resize(800, 700);
        grid->show();
    }

    QWidget *viewport() const { return grid->viewport(); }
    QPointF toViewport(QPointF content) const { return content - QPointF(0, grid->verticalScrollBar()->value()); }
    QPointF centreOf(int index) const { return grid->tileFrame(index).center(); }

    void send(QEvent::Type type, QPointF content, Qt::MouseButton button, Qt::MouseButtons buttons,
              Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QPointF local = toViewport(content);
        QMouseEvent event(type, local, viewport()->mapToGlobal(local), button, buttons, modifiers);
        QApplication::sendEvent(viewport(), &event);
    }
    void press(QPointF p, Qt::KeyboardModifiers m = Qt::NoModifier)
    {
        send(QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton, m);
    }
    void move(QPointF p) { send(QEvent::MouseMove, p, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF p, Qt::KeyboardModifiers m = Qt::NoModifier)
    {
        send(QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton, m);
    }
    void click(int index, Qt::KeyboardModifiers m = Qt::NoModifier)
    {
        press(centreOf(index), m);
        release(centreOf(index), m);
    }
    void later(int msecs) { now = now.addMSecs(msecs); }

    // The empty point in the space left of a row's first tile.
    QPointF leftOfRow(int row) const
    {
        const QRectF first = grid->tileFrame(row * grid->columns());
        return {first.left() - 8, first.center().y()};
    }
};

} // namespace

class TestMediaGridSelection : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QVERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void clicks_data();
    void clicks();
    void clickWritesOnce();
    void shiftClickAfterTheListShrank();
    void clickOnTheSpacesChangesNothing();
    void releaseOnAnotherTileIsNoClick();
    void rangeOverALongList();

    void rubberBandAddsToTheSelectionAsItWas();
    void dragStartingOnATileHitsIt();
    void shortMoveIsNoDrag();
    void dragTouchingNothingKeepsTheSelectionAndAnchor();
    void hitTestsAreThrottledAndRunOnceMoreAtTheEnd();
    void secondDragWaitsForTheFirstDragsThrottle();
    void straightDragHitsWhatItCrosses();
    void onlyTilesInViewCanBeHit();
    void lostReleaseEndsTheDrag();
};

// ---------------------------------------------------------------- clicks

using Clicks = QList<QPair<int, bool>>; // position, Shift held

void TestMediaGridSelection::clicks_data()
{
    QTest::addColumn<std::optional<qint64>>("anchorBefore");
    QTest::addColumn<QList<int>>("selectedBefore");
    QTest::addColumn<Clicks>("clicks");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<std::optional<qint64>>("anchor");

    const std::optional<qint64> none;
    QTest::newRow("click selects") << none << QList<int>{} << Clicks{{4, false}} << QList<int>{4}
                                   << std::optional<qint64>(4);
    QTest::newRow("second click deselects, anchor stays")
        << none << QList<int>{} << Clicks{{4, false}, {4, false}} << QList<int>{} << std::optional<qint64>(4);
    QTest::newRow("shift-click adds the run")
        << none << QList<int>{} << Clicks{{2, false}, {5, true}} << QList<int>{2, 3, 4, 5}
        << std::optional<qint64>(5);
    QTest::newRow("shift-click inside the run never deselects")
        << none << QList<int>{} << Clicks{{2, false}, {5, true}, {3, true}} << QList<int>{2, 3, 4, 5}
        << std::optional<qint64>(3);
    QTest::newRow("shift-click on the anchor keeps it selected")
        << none << QList<int>{} << Clicks{{6, false}, {6, true}} << QList<int>{6} << std::optional<qint64>(6);
    QTest::newRow("shift-click on the unselected anchor selects it")
        << std::optional<qint64>(6) << QList<int>{} << Clicks{{6, true}} << QList<int>{6}
        << std::optional<qint64>(6);
    QTest::newRow("run backwards from the anchor")
        << std::optional<qint64>(7) << QList<int>{1} << Clicks{{4, true}} << QList<int>{1, 4, 5, 6, 7}
        << std::optional<qint64>(4);
    QTest::newRow("shift without an anchor toggles")
        << none << QList<int>{3} << Clicks{{3, true}} << QList<int>{} << std::optional<qint64>(3);
    QTest::newRow("anchor past the end toggles")
        << std::optional<qint64>(40) << QList<int>{} << Clicks{{3, true}} << QList<int>{3}
        << std::optional<qint64>(3);
    QTest::newRow("across rows")
        << none << QList<int>{} << Clicks{{3, false}, {13, true}} << QList<int>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}
        << std::optional<qint64>(13);
}

void TestMediaGridSelection::clicks()
{
    QFETCH(std::optional<qint64>, anchorBefore);
    QFETCH(QList<int>, selectedBefore);
    QFETCH(Clicks, clicks);
    QFETCH(QList<int>, selected);
    QFETCH(std::optional<qint64>, anchor);

    Harness h;
    h.source.anchor = anchorBefore;
    for (int p : selectedBefore)
        h.source.selected.insert(h.source.items[p].id);
    for (const auto &[position, shift] : clicks)
        h.click(position, shift ? Qt::ShiftModifier : Qt::NoModifier);

    QSet<QString> expected;
    for (int p : selected)
        expected.insert(h.source.items[p].id);
    QCOMPARE(h.source.selected, expected);
    QCOMPARE(h.source.lastSelectedIndex(), anchor);
}

void TestMediaGridSelection::clickWritesOnce()
{
    // Command, Option and Control change nothing: a plain toggle.
    Harness h;
    h.click(2, Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    QCOMPARE(h.source.selected, h.source.idsAt({2}));
    QCOMPARE(h.source.selectionWrites, 1);
    QCOMPARE(h.source.anchorWrites, 1);
    h.click(6, Qt::ShiftModifier);
    QCOMPARE(h.source.selected, h.source.idsInRange(2, 6));
    QCOMPARE(h.source.selectionWrites, 2);
    QCOMPARE(h.source.anchorWrites, 2);
}

void TestMediaGridSelection::shiftClickAfterTheListShrank()
{
    Harness h;
    h.click(6);
    // The filter leaves three files; the anchor 6 lies beyond them.
    h.source.items = h.source.items.mid(0, 3);
    h.grid->itemsChanged();
    h.click(1, Qt::ShiftModifier);
    QCOMPARE(h.source.selected, QSet<QString>({makeGridItems(7)[6].id, h.source.items[1].id}));
    QCOMPARE(h.source.lastSelectedIndex(), std::optional<qint64>(1));
}

void TestMediaGridSelection::clickOnTheSpacesChangesNothing()
{
    Harness h;
    const QRectF tile = h.grid->tileFrame(0);
    for (QPointF p : {tile.topRight() + QPointF(8, 20), tile.bottomLeft() + QPointF(20, 8), QPointF(5, 5),
                      h.grid->tileFrame(39).bottomRight() + QPointF(40, 0)}) {
        h.press(p);
        h.release(p);
    }
    QVERIFY(h.source.selected.isEmpty());
    QCOMPARE(h.source.selectionWrites, 0);
    QCOMPARE(h.source.lastSelectedIndex(), std::nullopt);
    // The caption and the space above it belong to the tile.
    h.press(tile.bottomLeft() + QPointF(65, -3));
    h.release(tile.topLeft() + QPointF(65, 134));
    QCOMPARE(h.source.selected, h.source.idsAt({0}));
}

void TestMediaGridSelection::releaseOnAnotherTileIsNoClick()
{
    Harness h;
    // Less than the drag distance apart, but across the space between tiles.
    const QRectF a = h.grid->tileFrame(0);
    h.press(a.topRight() + QPointF(-2, 40));
    h.release(a.topRight() + QPointF(2, 40)); // in the space
    QVERIFY(h.source.selected.isEmpty());
    QCOMPARE(h.source.selectionWrites, 0);
}

void TestMediaGridSelection::rangeOverALongList()
{
    Harness h(100000);
    h.click(0);
    h.grid->verticalScrollBar()->setValue(h.grid->verticalScrollBar()->maximum());
    h.click(99999, Qt::ShiftModifier);
    QCOMPARE(h.source.selected.size(), 100000);
    QCOMPARE(h.source.selectionWrites, 2);
    QCOMPARE(h.source.lastSelectedIndex(), std::optional<qint64>(99999));
}

// ---------------------------------------------------------------- rubber band

void TestMediaGridSelection::rubberBandAddsToTheSelectionAsItWas()
{
    Harness h;
    h.click(20); // row 4 of 5 columns
    QCOMPARE(h.grid->columns(), 5);
    QCOMPARE(h.source.selected, h.source.idsAt({20}));

    // From the empty space left of row 0, across tiles 0, 1 and 2.
    const QPointF start = h.leftOfRow(0);
    h.press(start);
    h.later(100);
    h.move(QPointF(h.centreOf(2).x(), start.y() + 2));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1, 2, 20}));
    QCOMPARE(h.source.dragBaseSelection(), h.source.idsAt({20}));
    QCOMPARE(h.source.lastSelectedIndex(), std::optional<qint64>(0));

    // Back, so that only tile 0 is touched: 1 and 2 drop out again.
    h.later(100);
    h.move(QPointF(h.centreOf(0).x(), start.y() + 2));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 20}));

    // Over the base selection's own tile and back off: it stays selected.
    h.later(100);
    h.move(h.centreOf(20));
    h.later(100);
    h.move(QPointF(h.centreOf(0).x(), start.y() + 2));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 20}));

    h.release(QPointF(h.centreOf(4)));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 20})); // the end point is not the release's
    QCOMPARE(h.source.dragStart(), std::nullopt);
    QCOMPARE(h.source.dragCurrent(), std::nullopt);
    QVERIFY(h.source.dragBaseSelection().isEmpty());
}

void TestMediaGridSelection::dragStartingOnATileHitsIt()
{
    Harness h;
    h.source.anchor = 30;
    h.press(h.centreOf(7));
    h.later(100);
    h.move(h.centreOf(7) + QPointF(0, 12)); // still inside tile 7
    QCOMPARE(h.source.selected, h.source.idsAt({7}));
    QCOMPARE(h.source.lastSelectedIndex(), std::optional<qint64>(7));
    h.release(h.centreOf(7) + QPointF(0, 12));
    // The press and release were one drag, not a click: no toggle back.
    QCOMPARE(h.source.selected, h.source.idsAt({7}));
}

void TestMediaGridSelection::shortMoveIsNoDrag()
{
    Harness h;
    h.source.selected = h.source.idsAt({1});
    const QPointF start = h.leftOfRow(1);
    h.press(start);
    h.later(100);
    h.move(start + QPointF(9, 0));
    h.release(start + QPointF(9, 0));
    QCOMPARE(h.source.selected, h.source.idsAt({1}));
    QCOMPARE(h.source.selectionWrites, 0);
    QCOMPARE(h.source.dragStart(), std::nullopt);
    QCOMPARE(h.source.lastUpdateWrites, 0);
}

void TestMediaGridSelection::dragTouchingNothingKeepsTheSelectionAndAnchor()
{
    Harness h;
    h.source.selected = h.source.idsAt({3, 9});
    h.source.anchor = 9;
    // Down the space left of the first column.
    const QPointF start(h.grid->tileFrame(0).left() - 20, 30);
    h.press(start);
    h.later(100);
    h.move(start + QPointF(-3, 400));
    h.later(100);
    h.release(start + QPointF(-3, 400));
    QCOMPARE(h.source.selected, h.source.idsAt({3, 9}));
    QCOMPARE(h.source.lastSelectedIndex(), std::optional<qint64>(9));
}

void TestMediaGridSelection::hitTestsAreThrottledAndRunOnceMoreAtTheEnd()
{
    Harness h;
    const QPointF start = h.leftOfRow(0);
    const qreal y = start.y() + 2;
    h.press(start);
    h.move(QPointF(h.centreOf(0).x(), y)); // first change: the distant past is long ago
    QCOMPARE(h.source.selected, h.source.idsAt({0}));
    QCOMPARE(h.source.lastDragUpdate(), h.now);
    const int tests = h.source.selectionWrites;

    // Within 50 ms the point is recorded, not tested.
    h.later(20);
    h.move(QPointF(h.centreOf(1).x(), y));
    h.later(29);
    h.move(QPointF(h.centreOf(2).x(), y));
    QCOMPARE(h.source.selectionWrites, tests);
    QCOMPARE(h.source.selected, h.source.idsAt({0}));
    QCOMPARE(h.source.dragCurrent(), std::optional<QPointF>(QPointF(h.centreOf(2).x(), y)));

    // At 50 ms it tests again, with the latest point.
    h.later(1);
    h.move(QPointF(h.centreOf(3).x(), y));
    QCOMPARE(h.source.selectionWrites, tests + 1);
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1, 2, 3}));

    // A change soon after, then the end: the end tests once more, unthrottled.
    const QDateTime lastTest = h.now;
    h.later(10);
    h.move(QPointF(h.centreOf(1).x(), y));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1, 2, 3}));
    h.release(QPointF(h.centreOf(4).x(), y));
    QCOMPARE(h.source.selectionWrites, tests + 2);
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1}));
    QCOMPARE(h.source.lastDragUpdate(), lastTest); // the end does not move the throttle
}

void TestMediaGridSelection::secondDragWaitsForTheFirstDragsThrottle()
{
    Harness h;
    QPointF start = h.leftOfRow(0);
    h.press(start);
    h.move(QPointF(h.centreOf(0).x(), start.y()));
    h.release(QPointF(h.centreOf(0).x(), start.y()));
    QCOMPARE(h.source.selected, h.source.idsAt({0}));

    // 30 ms after the first drag's last test, a second drag on row 1.
    h.later(30);
    start = h.leftOfRow(1);
    h.press(start);
    h.move(QPointF(h.centreOf(6).x(), start.y()));
    QCOMPARE(h.source.dragStart(), std::optional<QPointF>(start));
    QCOMPARE(h.source.dragBaseSelection(), h.source.idsAt({0}));
    QCOMPARE(h.source.selected, h.source.idsAt({0})); // not tested yet
    h.later(20);
    h.move(QPointF(h.centreOf(7).x(), start.y()));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 5, 6, 7}));
}

void TestMediaGridSelection::straightDragHitsWhatItCrosses()
{
    // Straight down the middle of a column: the rectangle has no width.
    Harness h;
    const QPointF top(h.centreOf(1).x(), 4);
    h.press(top);
    h.later(100);
    h.move(QPointF(top.x(), h.centreOf(11).y()));
    h.release(QPointF(top.x(), h.centreOf(11).y()));
    QCOMPARE(h.source.selected, h.source.idsAt({1, 6, 11}));
    QCOMPARE(h.source.lastSelectedIndex(), std::optional<qint64>(1));

    // Frames that only share an edge with the rectangle are not touched.
    const QRectF frame = h.grid->tileFrame(0);
    QVERIFY(!PointerSelection::touches(QRectF(frame.right(), 0, 10, 10), frame));
    QVERIFY(PointerSelection::touches(QRectF(frame.right() - 0.5, frame.top() + 5, 10, 0), frame));
    QVERIFY(!PointerSelection::touches(QRectF(frame.right() - 0.5, frame.top(), 10, 0), frame));
}

void TestMediaGridSelection::onlyTilesInViewCanBeHit()
{
    Harness h(400);
    // A drag from the first row far down, beyond the view: tiles never
    // built for the view report no frame.
    const QPointF start = h.leftOfRow(0);
    h.press(start);
    h.later(100);
    const QPointF far(h.centreOf(4).x(), h.grid->tileFrame(200).center().y());
    h.move(far);
    h.release(far);
    const auto [first, end] = h.grid->tilesInView();
    QSet<QString> expected;
    for (qsizetype i = first; i < end; ++i)
        expected.insert(h.source.items[i].id);
    QCOMPARE(h.source.selected, expected);
    QVERIFY(!h.source.selected.contains(h.source.items[200].id));
}

void TestMediaGridSelection::lostReleaseEndsTheDrag()
{
    // The button came up outside the application: the next press starts a
    // drag of its own, from the selection as it is then.
    Harness h;
    const QPointF start = h.leftOfRow(0);
    h.press(start);
    h.later(100);
    h.move(QPointF(h.centreOf(1).x(), start.y()));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1}));
    h.later(100);
    const QPointF second = h.leftOfRow(2);
    h.press(second);
    // The first drag ended as a release would end it.
    QCOMPARE(h.source.dragStart(), std::nullopt);
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1}));
    h.move(QPointF(h.centreOf(10).x(), second.y()));
    QCOMPARE(h.source.dragBaseSelection(), h.source.idsAt({0, 1}));
    QCOMPARE(h.source.selected, h.source.idsAt({0, 1, 10}));
    h.release(QPointF(h.centreOf(10).x(), second.y()));

    // A move without the button after a lost release ends the drag too.
    h.press(start);
    h.later(100);
    h.move(QPointF(h.centreOf(1).x(), start.y()));
    QVERIFY(h.source.dragStart());
    h.send(QEvent::MouseMove, h.centreOf(3), Qt::NoButton, Qt::NoButton);
    QCOMPARE(h.source.dragStart(), std::nullopt);
}

QTEST_MAIN(TestMediaGridSelection)
#include "tst_mediagrid_selection.moc"
