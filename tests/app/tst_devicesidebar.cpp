/*
 * Qt Test cases for DeviceSidebar and the DeviceRow widgets it builds over an AppFixture's
 * manager. The sidebar lists the manager's devices in the manager's order. While the list is empty
 * it shows a spinning Spinner and "Searching …". It reports clicks through rowClicked and
 * highlights only the id its owner passes to setSelection. Each plug or unplug waits for the
 * simulated service to go idle before the sidebar is read. Layout checks poll with QTRY or process
 * events first, because sizes settle only after pending layout work runs.
 */
#include "app_fixture.h"

#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/SectionLabel.h"
#include "app/Spinner.h"
#include "app/SymbolImage.h"
#include "app/Theme.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

class TestDeviceSidebar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void kindSymbolAndCaption_data();
    void kindSymbolAndCaption();
    void searchingUntilTheFirstDevice();
    void rowsFollowTheListOrder();
    void aClickAnywhereInARowSelectsIt();
    void selectedRowLook();
    void manyRowsScrollUnderTheHeading();
    void scrollingTakesNoWidthFromTheRows();
    void wrappedNameGetsItsLines();
};

// Collects the text of every QLabel below the widget, in findChildren order.
static QStringList labelTexts(const QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

void TestDeviceSidebar::kindSymbolAndCaption_data()
{
    QTest::addColumn<ConnectedDevice::Kind>("kind");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("caption");
    // Each kind maps to a symbol name and a caption. The caption capitalises only the first
    // letter, so iPhone reads "Iphone".
    QTest::newRow("iPhone") << ConnectedDevice::Kind::iPhone << "iphone" << "Iphone";
    QTest::newRow("iPad") << ConnectedDevice::Kind::iPad << "ipad" << "Ipad";
    QTest::newRow("camera") << ConnectedDevice::Kind::camera << "camera" << "Camera";
    QTest::newRow("other") << ConnectedDevice::Kind::other << "questionmark.circle" << "Other";
}

void TestDeviceSidebar::kindSymbolAndCaption()
{
    QFETCH(ConnectedDevice::Kind, kind);
    QFETCH(QString, symbol);
    QFETCH(QString, caption);
    QCOMPARE(deviceSymbolName(kind), symbol);
    QCOMPARE(kindCaption(kind), caption);

    // A row built directly, unselected. Its labels are the device name followed by the kind's
    // caption.
    const DeviceRow row(ConnectedDevice{QStringLiteral("id"), QStringLiteral("My device"), kind, std::nullopt}, false);
    QCOMPARE(labelTexts(&row), (QStringList{QStringLiteral("My device"), caption}));
    const auto symbols = row.findChildren<SymbolImage *>();
    QCOMPARE(symbols.size(), 1);
    QCOMPARE(symbols.first()->name(), symbol);
    // The symbol is drawn at 22 pixels inside a box 28 wide.
    QCOMPARE(symbols.first()->pixelSize(), 22);
    QCOMPARE(symbols.first()->sizeHint().width(), 28);
}

void TestDeviceSidebar::searchingUntilTheFirstDevice()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 500);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    f.service.waitForIdle();

    // The searching state counts as shown only when the flag is set, a spinner exists and is
    // visible and spinning, and the "Searching …" label is present.
    const auto searchingShown = [&] {
        const Spinner *spinner = sidebar.findChild<Spinner *>();
        return sidebar.isSearching() && spinner && spinner->isVisible() && spinner->isSpinning()
            && labelTexts(&sidebar).contains(QStringLiteral("Searching …"));
    };
    QCOMPARE(sidebar.findChild<SectionLabel *>()->displayText(), QStringLiteral("DEVICES"));
    QVERIFY(searchingShown());
    QVERIFY(sidebar.rows().isEmpty());

    // The first device ends the searching state and hides the spinner.
    auto phone = f.plug(QStringLiteral("p1"), QStringLiteral("Anna's iPhone"));
    QVERIFY(!sidebar.isSearching());
    QVERIFY(!sidebar.findChild<Spinner *>()->isVisible());
    QCOMPARE(sidebar.rows().size(), 1);
    QVERIFY(sidebar.rows().first()->isVisible());

    // Removing the last device brings the searching state back.
    f.unplug(phone);
    QVERIFY(sidebar.rows().isEmpty());
    QVERIFY(searchingShown());
}

void TestDeviceSidebar::rowsFollowTheListOrder()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 600);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    // "a" is unplugged and plugged back, so it moves behind "b". This makes the order c, b, a, by
    // arrival rather than by name or id.
    f.plug(QStringLiteral("c"), QStringLiteral("Canon EOS R6"));
    auto pad = f.plug(QStringLiteral("a"), QStringLiteral("iPad Pro"));
    f.plug(QStringLiteral("b"), QStringLiteral("Canon EOS R6")); // same name, another device
    f.unplug(pad);
    f.plug(QStringLiteral("a"), QStringLiteral("iPad Pro"));

    QStringList ids;
    for (const DeviceRow *row : sidebar.rows())
        ids << row->device().id;
    QCOMPARE(ids, (QStringList{"c", "b", "a"}));
    QStringList managerIds;
    for (const ConnectedDevice &d : f.manager->devices())
        managerIds << d.id;
    QCOMPARE(ids, managerIds);

    // Top to bottom, 4 points apart, each as wide as the list less its margins.
    const QList<DeviceRow *> rows = sidebar.rows();
    // geometry().bottom() is top + height − 1, hence the extra − 1. For example, a top of 60 below
    // a bottom of 55 gives 60 − 55 − 1 = 4.
    for (int i = 1; i < rows.size(); ++i)
        QCOMPARE(rows[i]->geometry().top() - rows[i - 1]->geometry().bottom() - 1, 4);
    // Each row is 16 points narrower than the widget holding the rows.
    for (const DeviceRow *row : rows)
        QCOMPARE(row->width(), row->parentWidget()->width() - 16);
}

void TestDeviceSidebar::aClickAnywhereInARowSelectsIt()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 600);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    f.plug(QStringLiteral("x"), QStringLiteral("Camera one"));
    f.plug(QStringLiteral("y"), QStringLiteral("Camera two"));
    QSignalSpy clicked(&sidebar, &DeviceSidebar::rowClicked);

    DeviceRow *second = sidebar.rows().at(1);
    // In the blank stretch right of the name, on the symbol, and on the name.
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(second->width() - 4, second->height() / 2));
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(30, second->height() / 2));
    QTest::mouseClick(second, Qt::LeftButton, {}, QPoint(70, 16));
    QCOMPARE(clicked.size(), 3);
    for (const QList<QVariant> &args : clicked)
        QCOMPARE(args.at(0).toString(), QStringLiteral("y"));

    // The sidebar only reports the click; the owner decides the selection.
    QVERIFY(!sidebar.selection());
    QVERIFY(!second->isSelected());
}

void TestDeviceSidebar::selectedRowLook()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 400);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    // Both devices are named "Twin", so the highlight shows that selection goes by id, not by
    // name.
    f.plug(QStringLiteral("1"), QStringLiteral("Twin"));
    f.plug(QStringLiteral("2"), QStringLiteral("Twin"));
    sidebar.setSelection(QStringLiteral("2"));

    const QList<DeviceRow *> rows = sidebar.rows();
    QCOMPARE(rows.size(), 2);
    QVERIFY(!rows[0]->isSelected());
    QVERIFY(rows[1]->isSelected());

    const QImage image = snapshot(sidebar);
    const auto at = [&](DeviceRow *row, QPoint p) { return image.pixel(row->mapTo(&sidebar, p)); };
    // A blank point 14 points from the row's right end. It shows the surface colour in the
    // unselected row and the ink fill in the selected one.
    const QPoint blank(rows[0]->width() - 14, rows[0]->height() / 2);
    QVERIFY(nearColour(at(rows[0], blank), Theme::surface().rgb()));
    QVERIFY(nearColour(at(rows[1], blank), Theme::ink().rgb()));
    // Rounded corners: the very corner pixel is not filled.
    QVERIFY(nearColour(at(rows[1], QPoint(0, 0)), Theme::surface().rgb(), 8));

    // Name and symbol white on ink; the caption translucent white.
    const auto colourOf = [](QLabel *label) { return label->palette().color(QPalette::WindowText); };
    // The first label is the name and the second the caption. When selected, the caption is white
    // at 0.8 alpha; when not, it is muted.
    const QList<QLabel *> selectedTexts = rows[1]->findChildren<QLabel *>();
    QCOMPARE(colourOf(selectedTexts[0]), QColor(Qt::white));
    QCOMPARE(colourOf(selectedTexts[1]).rgb(), QColor(Qt::white).rgb());
    QVERIFY(qAbs(colourOf(selectedTexts[1]).alphaF() - 0.8) < 0.01);
    QCOMPARE(rows[1]->findChild<SymbolImage *>()->color(), QColor(Qt::white));
    const QList<QLabel *> plainTexts = rows[0]->findChildren<QLabel *>();
    QCOMPARE(colourOf(plainTexts[0]), Theme::ink());
    QCOMPARE(colourOf(plainTexts[1]), Theme::muted());
    QCOMPARE(rows[0]->findChild<SymbolImage *>()->color(), Theme::ink());

    // The highlight follows the selection through removal and re-listing.
    auto twin = f.service.addCamera({QStringLiteral("3"), QStringLiteral("Other"), std::nullopt});
    f.service.waitForIdle();
    // The selection is set to "3" before that device leaves. The sidebar clears the highlight
    // while it is gone and restores it on the row appended when the device returns.
    sidebar.setSelection(QStringLiteral("3"));
    f.unplug(twin);
    for (const DeviceRow *row : sidebar.rows())
        QVERIFY(!row->isSelected());
    f.plug(QStringLiteral("3"), QStringLiteral("Other"));
    QVERIFY(sidebar.rows().last()->isSelected());
}

void TestDeviceSidebar::manyRowsScrollUnderTheHeading()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 300);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    // Twelve rows overflow a sidebar 300 high, so the list gets a scroll range.
    for (int i = 0; i < 12; ++i)
        f.service.addCamera({QStringLiteral("cam-%1").arg(i), QStringLiteral("Camera %1").arg(i), std::nullopt});
    f.service.waitForIdle();
    QCOMPARE(sidebar.rows().size(), 12);

    auto *scroll = sidebar.findChild<QScrollArea *>();
    const QRect heading = sidebar.findChild<SectionLabel *>()->geometry();
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    // Scrolled to the bottom, the heading keeps its geometry, because it sits outside the scrolled
    // area. The last row comes into view and the first leaves it.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCOMPARE(sidebar.findChild<SectionLabel *>()->geometry(), heading);
    QVERIFY(sidebar.rows().last()->visibleRegion().boundingRect().height() > 0);
    QVERIFY(sidebar.rows().first()->visibleRegion().isEmpty());
}

// A list long enough to scroll shows its bar over the list's trailing
// margin: every row keeps the width it has in a list that does not scroll,
// so a name that fits on one line does not wrap once the list scrolls.
void TestDeviceSidebar::scrollingTakesNoWidthFromTheRows()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 300);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    const QString name = QStringLiteral("Canon EOS R6");
    f.plug(QStringLiteral("first"), name);
    // Polled, as the row and the bar's visibility settle through later layout passes.
    QTRY_COMPARE(sidebar.rows().size(), 1);
    QTRY_VERIFY(sidebar.rows().first()->isVisible());
    QTRY_VERIFY(!sidebar.scrollBar()->isVisible());
    const int rowWidth = sidebar.rows().first()->width();
    // With no bar showing, a row is 16 points narrower than the sidebar. That width and the name
    // label's width are the reference for the scrolled case.
    QCOMPARE(rowWidth, sidebar.width() - 16);
    const int nameWidth = sidebar.rows().first()->findChildren<QLabel *>().first()->width();

    // Twelve more devices with the same name make 13 rows, enough to bring up the sidebar's scroll
    // bar.
    for (int i = 0; i < 12; ++i)
        f.service.addCamera({QStringLiteral("cam-%1").arg(i), name, std::nullopt});
    f.service.waitForIdle();
    QTRY_COMPARE(sidebar.rows().size(), 13);
    QTRY_VERIFY(sidebar.scrollBar()->isVisible());
    // Lets the relayout triggered by the bar appearing finish before widths are compared.
    QCoreApplication::processEvents();
    for (DeviceRow *row : sidebar.rows()) {
        QCOMPARE(row->width(), rowWidth);
        const auto labels = row->findChildren<QLabel *>();
        QLabel *nameLabel = labels.first();
        QCOMPARE(nameLabel->text(), name);
        QCOMPARE(nameLabel->width(), nameWidth);
    }
    // The bar lies beside the rows, over the margin, and scrolls the list.
    const QRect bar = sidebar.scrollBar()->geometry();
    const QRect row(sidebar.rows().first()->mapTo(&sidebar, QPoint(0, 0)), sidebar.rows().first()->size());
    QVERIFY(bar.left() > row.right());
    QVERIFY(bar.right() < sidebar.width());
    // The sidebar's bar and the scroll area's own vertical bar are checked in both directions:
    // moving either one moves the other.
    auto *scroll = sidebar.findChild<QScrollArea *>();
    sidebar.scrollBar()->setValue(sidebar.scrollBar()->maximum());
    QCOMPARE(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
    QVERIFY(sidebar.rows().first()->visibleRegion().isEmpty());
    scroll->verticalScrollBar()->setValue(0);
    QCOMPARE(sidebar.scrollBar()->value(), 0);
}

// A name too long for one line wraps, and the row grows to hold every line
// of its name and its caption.
void TestDeviceSidebar::wrappedNameGetsItsLines()
{
    AppFixture f;
    DeviceSidebar sidebar(f.manager);
    sidebar.resize(280, 500);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    // At a sidebar width of 280, this name is too long for one line.
    f.plug(QStringLiteral("long"), QStringLiteral("The Photography Club's Shared Camera Body Number Two"));
    f.plug(QStringLiteral("short"), QStringLiteral("iPad"));
    QTRY_COMPARE(sidebar.rows().size(), 2);
    // Lets the rows settle their height for width before the labels are measured.
    QCoreApplication::processEvents();

    const QList<DeviceRow *> rows = sidebar.rows();
    for (const DeviceRow *row : rows) {
        const QList<QLabel *> texts = row->findChildren<QLabel *>();
        QCOMPARE(texts.size(), 2);
        for (const QLabel *label : texts) {
            // Every label is at least as tall as its text needs at its width, and lies wholly
            // inside its row.
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
            QVERIFY2(row->rect().contains(label->geometry()), qPrintable(label->text()));
        }
    }
    const QLabel *longName = rows.first()->findChildren<QLabel *>().first();
    // More than two line spacings less 2 points means the long name takes at least two lines.
    QVERIFY(longName->heightForWidth(longName->width()) > 2 * longName->fontMetrics().lineSpacing() - 2);
    QVERIFY(rows.first()->height() > rows.last()->height());
    // Rows of different heights still keep the 4-point gap.
    QCOMPARE(rows.last()->geometry().top() - rows.first()->geometry().bottom() - 1, 4);
}

QTEST_MAIN(TestDeviceSidebar)
#include "tst_devicesidebar.moc"
