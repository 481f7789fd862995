/*
 * Qt Test cases for the main window. Each case builds an AppFixture, which pairs a simulated
 * service with a DeviceManager over its browser, or a whole ZelkApp, and opens ContentView with
 * RecordDetail::create as the detail factory. It then plugs or unplugs simulated cameras and waits
 * for the service to go idle. Finally it checks what the sidebar, the welcome view and the detail
 * column show. Selection always goes through the click helper, which presses a sidebar row as a
 * user would. After every case, cleanup waits until no top-level widget is left, so each case must
 * close or destroy the windows it opens.
 */
#include "app_fixture.h"

#include "app/ContentView.h"
#include "app/DeviceDetail.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/Theme.h"
#include "app/WelcomeView.h"
#include "app/ZelkApp.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QSplitter>
#include <QProxyStyle>
#include <QStyle>
#include <QTest>
#include <QToolBar>

class TestContentView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void launchShowsSearchingAndWelcome();
    void minimumSizes();
    void launchSizeFitsTheScreen_data();
    void launchSizeFitsTheScreen();
    void selectionChoosesTheDetail();
    void selectionOutlivesRemovalAndRelisting();
    void twoWindowsOverOneManager();
    void alwaysLight();

private:
    static void click(ContentView &window, const QString &id);
};

void TestContentView::cleanup()
{
    // No test leaves a window behind.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

// Clicks 6 points in from the row's right end, away from its symbol and name, so the row's own hit
// area is what receives the click.
void TestContentView::click(ContentView &window, const QString &id)
{
    for (DeviceRow *row : window.sidebar()->rows()) {
        if (row->device().id == id) {
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 6, row->height() / 2));
            return;
        }
    }
    // QFAIL returns only from this helper, so the calling test keeps running after the failure is
    // recorded.
    QFAIL("no row for the device");
}

void TestContentView::launchShowsSearchingAndWelcome()
{
    AppFixture f;
    ContentView window(f.manager, &RecordDetail::create);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Waits for the manager's start of browsing to reach the service before the searching state is
    // read.
    f.service.waitForIdle();

    // With nothing plugged in, the sidebar shows its searching state, the welcome view fills the
    // detail column, and there is neither a detail nor a selection.
    QVERIFY(window.sidebar()->isSearching());
    QVERIFY(window.welcome() && window.welcome()->isVisible());
    QVERIFY(!window.detail());
    QVERIFY(!window.selection());
    QStringList texts;
    for (const QLabel *label : window.welcome()->findChildren<QLabel *>())
        texts << label->text();
    QCOMPARE(texts.size(), 2);
    QCOMPARE(texts[0], QStringLiteral("Connect your iPhone or iPad via cable"));
    QVERIFY(texts[1].contains(QStringLiteral("Once detected, it will appear in the sidebar.")));

    // The welcome view's page colour fills the detail column.
    const QImage image = snapshot(window);
    // The snapshot covers the whole window at one pixel per point, so the point 10,10 inside the
    // welcome view is mapped into window coordinates before sampling.
    const QPoint inDetail = window.welcome()->mapTo(&window, QPoint(10, 10));
    QVERIFY(nearColour(image.pixel(inDetail), Theme::canvas().rgb()));

    // "Search" is in the toolbar; pressing it changes nothing, browsing runs already.
    QToolBar *toolbar = window.findChild<QToolBar *>();
    QVERIFY(toolbar && toolbar->actions().contains(window.searchAction()));
    QCOMPARE(window.searchAction()->text(), QStringLiteral("Search"));
    QCOMPARE(f.service.startCalls(), 1);
    // The welcome view is kept by pointer so the test can show that the search action does not
    // rebuild it.
    WelcomeView *welcome = window.welcome();
    window.searchAction()->trigger();
    f.service.waitForIdle();
    // startCalls stays at 1 after the trigger, so the action does not restart a browse that is
    // already running.
    QCOMPARE(f.service.startCalls(), 1);
    QVERIFY(f.manager->isScanning());
    QCOMPARE(window.welcome(), welcome);
    QVERIFY(window.sidebar()->isSearching());
}

void TestContentView::minimumSizes()
{
    AppFixture f;
    ContentView window(f.manager, &RecordDetail::create);
    window.resize(1200, 800);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // At a launch width of 1200 the sidebar takes its default width of 280.
    QCOMPARE(window.sidebar()->width(), 280);

    // The window is asked for 300 by 200, below its minimum. The size is polled because it settles
    // only after the request goes through the platform.
    window.resize(300, 200);
    QTRY_VERIFY(window.width() >= 900);
    QVERIFY(window.centralWidget()->width() >= 900);
    QVERIFY(window.centralWidget()->height() >= 600);

    // Dragging the divider left stops at 240.
    QSplitter *splitter = window.splitter();
    QWidget *handle = splitter->handle(1);
    const QPoint grip = handle->rect().center();
    QTest::mousePress(handle, Qt::LeftButton, {}, grip);
    QTest::mouseMove(handle, grip - QPoint(200, 0));
    QTest::mouseRelease(handle, Qt::LeftButton, {}, grip - QPoint(200, 0));
    QCOMPARE(window.sidebar()->width(), 240);
    // The same 240 floor holds when the sizes are set in code rather than by dragging.
    splitter->setSizes({100, 800});
    QCOMPARE(window.sidebar()->width(), 240);
}

void TestContentView::launchSizeFitsTheScreen_data()
{
    QTest::addColumn<QSize>("available");
    QTest::addColumn<QSize>("size");
    // A large screen keeps the preferred 1200 by 800, and an invalid size, meaning the screen is
    // unknown, falls back to the same size.
    QTest::newRow("large screen") << QSize(2560, 1400) << QSize(1200, 800);
    QTest::newRow("screen unknown") << QSize() << QSize(1200, 800);
    // A screen only 700 high caps the height at 700 while the width stays at 1200. A screen of 800
    // by 560 is below the 900 by 600 minimum, and there the minimum wins over the screen.
    QTest::newRow("low screen") << QSize(1366, 700) << QSize(1200, 700);
    QTest::newRow("smaller than the minimum") << QSize(800, 560) << QSize(900, 600);
}

void TestContentView::launchSizeFitsTheScreen()
{
    QFETCH(QSize, available);
    QFETCH(QSize, size);
    QCOMPARE(ContentView::launchSize(available), size);
}

void TestContentView::selectionChoosesTheDetail()
{
    AppFixture f;
    ContentView window(f.manager, &RecordDetail::create);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    f.plug(QStringLiteral("a"), QStringLiteral("Anna's iPhone"));
    f.plug(QStringLiteral("b"), QStringLiteral("iPad Pro"));
    // Plugging devices in selects nothing, so the welcome view stays until a row is clicked.
    QVERIFY(window.welcome());

    click(window, QStringLiteral("a"));
    QCOMPARE(window.selection(), QStringLiteral("a"));
    QVERIFY(window.detail());
    QCOMPARE(window.detail()->device().id, QStringLiteral("a"));
    QVERIFY(window.detail()->isVisible());
    QVERIFY(!window.welcome());
    QVERIFY(window.sidebar()->rows().at(0)->isSelected());

    // Another device is handed to the same detail.
    QPointer<DeviceDetail> detail = window.detail();
    click(window, QStringLiteral("b"));
    QCOMPARE(window.selection(), QStringLiteral("b"));
    QCOMPARE(window.detail(), detail.data());
    QCOMPARE(detail->device().name, QStringLiteral("iPad Pro"));
    QVERIFY(!window.sidebar()->rows().at(0)->isSelected());
    QVERIFY(window.sidebar()->rows().at(1)->isSelected());

    // Clicking the selected row again changes nothing.
    click(window, QStringLiteral("b"));
    QCOMPARE(window.detail(), detail.data());
    QCOMPARE(window.selection(), QStringLiteral("b"));
}

void TestContentView::selectionOutlivesRemovalAndRelisting()
{
    AppFixture f;
    ContentView window(f.manager, &RecordDetail::create);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    f.plug(QStringLiteral("a"), QStringLiteral("Canon EOS R6"));
    auto phone = f.plug(QStringLiteral("b"), QStringLiteral("Anna's iPhone"));
    click(window, QStringLiteral("b"));
    QPointer<DeviceDetail> first = window.detail();
    QVERIFY(first);

    // Unplugging the selected device removes the detail, but the window keeps the id "b" as its
    // selection, with no row to highlight.
    f.unplug(phone);
    QVERIFY(window.welcome() && window.welcome()->isVisible());
    QVERIFY(!window.detail());
    // Polled, because the detail's deletion can complete after the removal has been handled.
    QTRY_VERIFY(!first); // the detail and what it owned are gone
    QCOMPARE(window.selection(), QStringLiteral("b"));
    // Only the row for "a" remains.
    QCOMPARE(window.sidebar()->rows().size(), 1);
    QVERIFY(!window.sidebar()->rows().at(0)->isSelected());

    // The same device comes back: selected again without a click, in a new detail.
    f.plug(QStringLiteral("b"), QStringLiteral("Anna's iPhone"));
    QVERIFY(window.detail());
    QCOMPARE(window.detail()->device().id, QStringLiteral("b"));
    QVERIFY(!window.welcome());
    QVERIFY(window.sidebar()->rows().at(1)->isSelected());
    QCOMPARE(window.windowTitle(), QStringLiteral("Anna's iPhone"));
}

void TestContentView::twoWindowsOverOneManager()
{
    ic::sim::SimService service;
    ZelkApp app(service.browser(), &RecordDetail::create);
    // The manager, and with it browsing, starts with the first window.
    QCOMPARE(service.startCalls(), 0);
    ContentView *first = app.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(first));
    QCOMPARE(service.startCalls(), 1);
    service.addCamera({QStringLiteral("a"), QStringLiteral("Anna's iPhone"), std::nullopt});
    service.addCamera({QStringLiteral("b"), QStringLiteral("Canon EOS R6"), std::nullopt});
    service.waitForIdle();
    click(*first, QStringLiteral("a"));

    // The standard new-window command.
    QTest::keySequence(first, QKeySequence::New);
    QCOMPARE(app.windows().size(), 2);
    ContentView *second = app.windows().at(1);
    QVERIFY(QTest::qWaitForWindowExposed(second));
    QCOMPARE(service.startCalls(), 1); // browsing is not started again

    // Selection is kept per window: the new one starts empty and shows the welcome view even
    // though the first has "a" selected.
    QVERIFY(!second->selection());
    QVERIFY(second->welcome());
    QCOMPARE(second->sidebar()->rows().size(), 2);
    click(*second, QStringLiteral("b"));
    QCOMPARE(second->detail()->device().id, QStringLiteral("b"));
    // Each window has its own detail widget, so choosing "b" in the second leaves the first
    // showing "a".
    QCOMPARE(first->detail()->device().id, QStringLiteral("a"));
    QVERIFY(first->detail() != second->detail());

    // Both follow the one manager.
    service.addCamera({QStringLiteral("c"), QStringLiteral("iPad"), std::nullopt});
    service.waitForIdle();
    QCOMPARE(first->sidebar()->rows().size(), 3);
    QCOMPARE(second->sidebar()->rows().size(), 3);

    // Closing a window leaves the other and the manager running.
    first->close();
    QTRY_COMPARE(app.windows().size(), 1);
    QVERIFY(app.deviceManager()->isScanning());
    QCOMPARE(second->sidebar()->rows().size(), 3);
}

void TestContentView::alwaysLight()
{
    // A dark application-wide palette is set before the window opens, to show the window ignores
    // it.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    dark.setColor(QPalette::Base, QColor(20, 20, 20));
    dark.setColor(QPalette::Text, Qt::white);
    QApplication::setPalette(dark);

    ic::sim::SimService service;
    ZelkApp app(service.browser(), &RecordDetail::create);
    ContentView *window = app.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Fusion, under the window's own drawing of a few controls.
    const auto *proxy = qobject_cast<QProxyStyle *>(window->style());
    QCOMPARE(proxy ? proxy->baseStyle()->name() : window->style()->name(), QStringLiteral("fusion"));
    QVERIFY(window->palette().color(QPalette::Window).lightness() > 200);
    QVERIFY(window->palette().color(QPalette::WindowText).lightness() < 50);
    QVERIFY(window->palette().color(QPalette::Base).lightness() > 200);
    // The toolbar band is drawn light too.
    const QImage image = snapshot(*window);
    // The pixel 4 points in from the top-right corner lies in the toolbar band.
    QVERIFY(QColor(image.pixel(window->width() - 4, 4)).lightness() > 200);
}

QTEST_MAIN(TestContentView)
#include "tst_contentview.moc"
