#include "browser_fixture.h"

#include "browser/BottomBar.h"
#include "browser/FilterBar.h"
#include "browser/MediaGrid.h"
#include "browser/BrowserState.h"
#include "browser/DeviceDetailView.h"
#include "browser/MediaBrowserView.h"
#include "browser/MenuCapsule.h"
#include "browser/TransferOptionsSheet.h"

#include "app/ContentView.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/PillButton.h"
#include "app/SelectablePill.h"
#include "app/SymbolImage.h"

#include "core/ByteCount.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

using Window = WindowRig;

QStringList labelTexts(QWidget *widget)
{
    QStringList texts;
    for (const QLabel *label : widget->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

} // namespace

class TestDeviceDetail : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    // From a listed device through "Connect", a loaded catalogue, "Select
    // all" and "Transfer" to the files on disk, by clicks alone.
    void connectLoadSelectTransfer()
    {
        QTemporaryDir home;
        QVERIFY(QDir(home.path()).mkpath(QStringLiteral("Downloads")));
        const QByteArray oldHome = qgetenv("HOME");
        qputenv("HOME", home.path().toLocal8Bit());
        qunsetenv("XDG_CONFIG_HOME");
        const auto restore = qScopeGuard([&] { qputenv("HOME", oldHome); });

        Window w;
        w.plug(QStringLiteral("phone"), QStringLiteral("Anna's iPhone"), 3);
        w.select(QStringLiteral("phone"));
        DeviceDetailView *detail = w.detail();
        QVERIFY(detail);
        QVERIFY(detail->connectPrompt() && detail->connectPrompt()->isVisible());
        QVERIFY(labelTexts(detail->connectPrompt()).contains(QStringLiteral("Anna's iPhone")));
        QVERIFY(labelTexts(detail->connectPrompt()).contains(QStringLiteral("Press \"Connect\" to access photos and videos.")));
        // Each text of the prompt gets the height it needs at its width.
        QVERIFY(QTest::qWaitForWindowExposed(w.window.get()));
        for (const QLabel *label : detail->connectPrompt()->findChildren<QLabel *>())
            QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));

        QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(detail->browser());
        QVERIFY(!detail->connectPrompt());
        MediaBrowserView *browser = detail->browser();
        QVERIFY(w.service.waitForIdle());
        QTRY_VERIFY_WITH_TIMEOUT(!detail->library()->isLoading(), 10000);
        QTRY_COMPARE(browser->state().filtered().size(), 3);
        QCOMPARE(browser->currentMainArea(), browser->listArea());

        QTest::mouseClick(browser->bottomBar()->selectAllButton(), Qt::LeftButton);
        QTRY_VERIFY(browser->bottomBar()->transferButton()->isEnabled());
        QTest::mouseClick(browser->bottomBar()->transferButton(), Qt::LeftButton);
        // The options sheet's defaults: the Downloads folder, no subfolder, no deletion.
        TransferOptionsSheet *options = nullptr;
        QTRY_VERIFY((options = browser->findChild<TransferOptionsSheet *>()));
        QTest::mouseClick(options->startButton(), Qt::LeftButton);
        QTRY_VERIFY(browser->state().showProgress());
        QTRY_VERIFY_WITH_TIMEOUT(detail->transfer()->jobs().size() == 3 && !detail->transfer()->isRunning(), 10000);
        const QDir downloads(QDir(home.path()).filePath(QStringLiteral("Downloads")));
        QCOMPARE(downloads.entryList(QDir::Files), QStringList({"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"}));
        QFile second(downloads.filePath(QStringLiteral("IMG_2.JPG")));
        QVERIFY(second.open(QIODevice::ReadOnly));
        QCOMPARE(second.readAll(), QByteArray(200, 'b'));
    }

    void promptFollowsTheSelectionAndTheConnectedDevice()
    {
        Window w;
        w.plug(QStringLiteral("a"), QStringLiteral("Phone"), 2);
        w.plug(QStringLiteral("b"), QStringLiteral("Phone"), 1); // same name, another id

        w.select(QStringLiteral("a"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        QPointer<DeviceDetailView> detail = w.detail();
        const std::weak_ptr<MediaLibrary> library = detail->library();
        const std::weak_ptr<TransferEngine> engine = detail->transfer();
        QTRY_COMPARE(detail->library()->items().size(), 2);

        // B has A's name but not its id: its prompt shows; A stays connected.
        w.select(QStringLiteral("b"));
        QCOMPARE(w.detail(), detail.data());
        QVERIFY(!detail->browser());
        QVERIFY(detail->connectPrompt());
        QCOMPARE(w.manager->connectedDevice()->id, QStringLiteral("a"));
        QCOMPARE(detail->library(), library.lock());
        QCOMPARE(detail->transfer(), engine.lock());

        const auto symbols = detail->connectPrompt()->findChildren<SymbolImage *>();
        QVERIFY(!symbols.isEmpty());
        QCOMPARE(symbols.first()->name(), QStringLiteral("camera"));

        // Back to A: a new browser, bound again; the catalogue is cleared and
        // refills from the camera's replay.
        QSignalSpy loading(detail->library().get(), &MediaLibrary::isLoadingChanged);
        QSignalSpy items(detail->library().get(), &MediaLibrary::itemsChanged);
        w.select(QStringLiteral("a"));
        QVERIFY(detail->browser());
        QVERIFY(loading.count() >= 1);
        QVERIFY(items.count() >= 1);
        QVERIFY(w.service.waitForIdle());
        QTRY_VERIFY(!detail->library()->isLoading());
        QCOMPARE(detail->library()->items().size(), 2);
        QTRY_COMPARE(detail->browser()->state().filtered().size(), 2);
        QCOMPARE(detail->library(), library.lock());

        // The welcome view takes the column: the detail and what it owned end;
        // selecting again starts with new ones.
        w.service.removeDevice(w.manager->rawDevice(QStringLiteral("a")));
        w.service.removeDevice(w.manager->rawDevice(QStringLiteral("b")));
        w.service.waitForIdle();
        QVERIFY(w.window->welcome());
        QTRY_VERIFY(!detail);
        QTRY_VERIFY(library.expired());
        QVERIFY(engine.expired());
        w.plug(QStringLiteral("d"), QStringLiteral("iPad"), 1);
        w.select(QStringLiteral("d"));
        QVERIFY(w.detail());
        QVERIFY(w.detail()->connectPrompt());
    }

    void browserStartsFromDefaultsEachTime()
    {
        Window w;
        w.plug(QStringLiteral("a"), QStringLiteral("Phone A"), 2);
        w.plug(QStringLiteral("b"), QStringLiteral("Phone B"), 1);
        w.select(QStringLiteral("a"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        QTRY_VERIFY(!w.detail()->library()->isLoading());
        BrowserState &first = w.detail()->browser()->state();
        first.selectTop(10);
        QCOMPARE(first.filter().sortMode, SortMode::sizeDesc);

        w.select(QStringLiteral("b"));
        w.select(QStringLiteral("a"));
        BrowserState &second = w.detail()->browser()->state();
        QCOMPARE(second.filter().sortMode, SortMode::dateDesc);
        QVERIFY(second.selectedIDs().isEmpty());
    }

    // A session that cannot be opened (another program holds the device)
    // shows the failure where the loading view would stand, instead of a
    // loading view that never ends; also when the device is selected again.
    void failedSessionShowsTheFailure()
    {
        Window w;
        const QString held = QStringLiteral("Could not claim the USB device: another program holds it.");
        auto camera = w.service.addCamera({QStringLiteral("held"), QStringLiteral("Camera"), std::nullopt});
        camera->setSessionError(held);
        w.plug(QStringLiteral("other"), QStringLiteral("Phone"), 1);
        w.select(QStringLiteral("held"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        MediaBrowserView *browser = w.detail()->browser();
        QVERIFY(w.service.waitForIdle());
        QTRY_COMPARE(browser->currentMainArea(), browser->failureView());
        QVERIFY(w.detail()->library()->isLoading());
        QVERIFY(browser->failureLabel()->text().contains(held));
        QCOMPARE(browser->failureLabel()->text(), *w.manager->lastError());

        w.select(QStringLiteral("other"));
        QVERIFY(w.detail()->connectPrompt());
        w.select(QStringLiteral("held"));
        QVERIFY(w.detail()->browser());
        QVERIFY(w.service.waitForIdle());
        QCoreApplication::processEvents();
        QCOMPARE(w.detail()->browser()->currentMainArea(), w.detail()->browser()->failureView());
        QVERIFY(w.detail()->browser()->failureLabel()->text().contains(held));

        // A catalogue that does arrive ends it: the files show, and selecting
        // the device again loads without the failure.
        camera->addItems({camera->makeFile({})});
        camera->completeCatalogue();
        QVERIFY(w.service.waitForIdle());
        QTRY_COMPARE(w.detail()->browser()->currentMainArea(), w.detail()->browser()->listArea());
        w.select(QStringLiteral("other"));
        w.select(QStringLiteral("held"));
        QVERIFY(!w.detail()->browser()->sessionFailure());
        QTRY_COMPARE(w.detail()->browser()->currentMainArea(), w.detail()->browser()->listArea());

        // A device whose session opens shows its loading view as ever.
        w.select(QStringLiteral("other"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        QTRY_VERIFY(!w.detail()->library()->isLoading());
        QTRY_COMPARE(w.detail()->browser()->currentMainArea(), w.detail()->browser()->listArea());
    }

    // At the size a window opens at, every bar shows its content whole: the
    // selection summary, every caption of the filter bar; and the grid has
    // the columns of its whole width, with its scroll bar shown.
    void barsWholeAtTheLaunchSize()
    {
        Window w;
        w.window->resize(ContentView::launchSize(QSize()));
        w.plug(QStringLiteral("phone"), QStringLiteral("Anna's iPhone"), 40);
        w.select(QStringLiteral("phone"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        QTRY_VERIFY_WITH_TIMEOUT(!w.detail()->library()->isLoading(), 10000);
        QCOMPARE(w.window->size(), QSize(1200, 800));
        MediaBrowserView *browser = w.detail()->browser();
        QTRY_COMPARE(browser->currentMainArea(), browser->listArea());

        MediaGrid *grid = browser->grid();
        QTRY_VERIFY(grid->verticalScrollBar()->isVisible());
        QCOMPARE(grid->columns(), MediaGrid::gridColumns(grid->width()));
        QCOMPARE(grid->columns(), 6);
        for (int i = 0; i < 5; ++i) {
            const QPointF centre = grid->tileFrame(i).center();
            QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, centre.toPoint());
        }
        QTRY_COMPARE(browser->state().selectedIDs().size(), 5);
        QCoreApplication::processEvents();

        BottomBar *bar = browser->bottomBar();
        QVERIFY(bar->summaryText().startsWith(QStringLiteral("5 selected \u00B7 ")));
        QCOMPARE(bar->summaryLabel()->text(), bar->summaryText());
        QVERIFY(bar->summaryLabel()->width()
                >= bar->summaryLabel()->fontMetrics().horizontalAdvance(bar->summaryText()));
        for (PillButton *button : {bar->selectAllButton(), bar->deselectAllButton(), bar->transferButton()})
            QCOMPARE(button->shownCaption(), button->title());

        FilterBar *filters = browser->filterBar();
        QCOMPARE(filters->sortMenu()->size(), filters->sortMenu()->sizeHint());
        const QRect presetsShown = filters->presetRow()->viewport()->rect();
        for (SelectablePill *pill : filters->presetPills()) {
            QCOMPARE(pill->width(), pill->sizeHint().width());
            const QRect onRow(pill->mapTo(filters->presetRow()->viewport(), QPoint(0, 0)), pill->size());
            QVERIFY2(presetsShown.contains(onRow), qPrintable(pill->text()));
        }
    }

    // At the window's least width the bar's buttons and menu keep their whole
    // captions; the selection summary is what gets shortened.
    void bottomBarAtTheLeastWindowWidth()
    {
        Window w;
        w.window->resize(w.window->minimumSize());
        w.plug(QStringLiteral("phone"), QStringLiteral("Anna's iPhone"), 12);
        w.select(QStringLiteral("phone"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        QTRY_VERIFY(!w.detail()->library()->isLoading());
        QCOMPARE(w.window->width(), 900);
        MediaBrowserView *browser = w.detail()->browser();
        BottomBar *bar = browser->bottomBar();
        browser->state().selectTop(10);
        QTRY_VERIFY(bar->transferButton()->isEnabled());
        QCoreApplication::processEvents();

        QCOMPARE(bar->topMenu()->size(), bar->topMenu()->sizeHint());
        for (PillButton *button : {bar->selectAllButton(), bar->deselectAllButton(), bar->transferButton()})
            QCOMPARE(button->shownCaption(), button->title());
        QCOMPARE(bar->summaryText(), QStringLiteral("Top 10 selected \u00B7 ") + formatByteCount(7500));
        QVERIFY(bar->summaryLabel()->text() != bar->summaryText());
        // Every control lies inside the bar.
        for (QWidget *control : std::initializer_list<QWidget *>{bar->topMenu(), bar->selectAllButton(),
                                                                 bar->deselectAllButton(), bar->transferButton()})
            QVERIFY(bar->rect().contains(control->geometry()));
    }
};

QTEST_MAIN(TestDeviceDetail)
#include "tst_devicedetail.moc"
