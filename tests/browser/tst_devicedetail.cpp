#include "browser_fixture.h"

#include "browser/BottomBar.h"
#include "browser/FilterBar.h"
#include "browser/MediaGrid.h"
#include "browser/BrowserState.h"
#include "browser/DeviceDetailView.h"
#include "browser/MediaBrowserView.h"
#include "browser/MenuCapsule.h"
#include "browser/SwitchToggle.h"
#include "browser/TransferOptionsSheet.h"

#include "app/ContentView.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/PillButton.h"
#include "app/SelectablePill.h"
#include "app/SymbolImage.h"
#include "app/Theme.h"

#include "core/ByteCount.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QSplitter>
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

// The size of a window rig's row: its least size when invalid.
void resizeWindow(Window &w, QSize size)
{
    w.window->resize(size.isValid() ? size : w.window->minimumSize());
}

// The first control of the browser's two bars that does not show whole, or
// nothing: every caption whole, no control narrower than its ideal size, the
// selection summary whole, and each inside its bar.
QString cutControl(MediaBrowserView *browser)
{
    const auto inside = [](QWidget *control, QWidget *bar) {
        return bar->rect().contains(QRect(control->mapTo(bar, QPoint(0, 0)), control->size()));
    };
    BottomBar *bottom = browser->bottomBar();
    for (PillButton *button : {bottom->selectAllButton(), bottom->deselectAllButton(), bottom->transferButton()}) {
        if (button->shownCaption() != button->title() || !inside(button, bottom))
            return button->title();
    }
    if (bottom->topMenu()->width() < bottom->topMenu()->sizeHint().width() || !inside(bottom->topMenu(), bottom))
        return QStringLiteral("top-N menu");
    QLabel *summary = bottom->summaryLabel();
    if (!summary->isVisible() || summary->text() != bottom->summaryText()
        || summary->width() < summary->fontMetrics().horizontalAdvance(bottom->summaryText()) || !inside(summary, bottom))
        return QStringLiteral("summary \"%1\" shown as \"%2\" in %3 px")
            .arg(bottom->summaryText(), summary->text())
            .arg(summary->width());

    FilterBar *filters = browser->filterBar();
    for (QWidget *control : std::initializer_list<QWidget *>{filters->photosPill(), filters->videosPill(),
                                                             filters->sortMenu()}) {
        if (control->width() < control->sizeHint().width() || !inside(control, filters))
            return static_cast<QAbstractButton *>(control)->text();
    }
    QLabel *count = filters->countLabel();
    if (count->width() < count->fontMetrics().horizontalAdvance(count->text()) || !inside(count, filters))
        return count->text();
    for (QWidget *bar : std::initializer_list<QWidget *>{filters, bottom}) {
        if (!inside(bar, browser))
            return QStringLiteral("a bar");
    }
    return {};
}

// A connected browser over a device with files, loaded, in a window of size.
MediaBrowserView *loadedBrowser(Window &w, QSize size, int files)
{
    resizeWindow(w, size);
    w.plug(QStringLiteral("phone"), QStringLiteral("Anna's iPhone"), files);
    w.select(QStringLiteral("phone"));
    QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return w.detail()->browser() && !w.detail()->library()->isLoading(); }, 10000))
        return nullptr;
    MediaBrowserView *browser = w.detail()->browser();
    if (!QTest::qWaitFor([&] { return browser->currentMainArea() == browser->listArea(); }, 5000))
        return nullptr;
    return browser;
}

void windowSizes()
{
    QTest::addColumn<QSize>("size");
    QTest::newRow("least") << QSize();
    QTest::newRow("launch") << ContentView::launchSize(QSize());
    QTest::newRow("1920 x 1080") << QSize(1920, 1080);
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

    // What a device reports once its files are listed (files it holds but
    // could not list) is shown beside them, not as a failed connection.
    void reportAfterTheCatalogueIsANotice()
    {
        Window w;
        auto camera = w.plug(QStringLiteral("phone"), QStringLiteral("Phone"), 2);
        w.select(QStringLiteral("phone"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        MediaBrowserView *browser = w.detail()->browser();
        QVERIFY(w.service.waitForIdle());
        QTRY_COMPARE(browser->currentMainArea(), browser->listArea());
        QVERIFY(browser->deviceNoticeLabel()->isHidden());

        const QString unlisted = QStringLiteral("2 files on the device could not be listed.");
        camera->sendDeviceError(unlisted);
        QVERIFY(w.service.waitForIdle());
        QTRY_VERIFY(!browser->deviceNoticeLabel()->isHidden());
        QCOMPARE(browser->deviceNoticeLabel()->text(), unlisted);
        QCOMPARE(browser->currentMainArea(), browser->listArea());
        QVERIFY(!browser->sessionFailure());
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
        // The view says it in the window's language; the recorded text keeps
        // its fixed prefix.
        QCOMPARE(browser->failureTitleLabel()->text(), QStringLiteral("Connection failed"));
        QCOMPARE(browser->failureLabel()->text(), held);
        QCOMPARE(*w.manager->lastError(), QStringLiteral("Verbindung fehlgeschlagen: ") + held);
        for (const QString &text : labelTexts(browser->failureView()))
            QVERIFY2(!text.contains(QLatin1String("Verbindung")), qPrintable(text));

        w.select(QStringLiteral("other"));
        QVERIFY(w.detail()->connectPrompt());
        w.select(QStringLiteral("held"));
        QVERIFY(w.detail()->browser());
        QVERIFY(w.service.waitForIdle());
        QCoreApplication::processEvents();
        QCOMPARE(w.detail()->browser()->currentMainArea(), w.detail()->browser()->failureView());
        QCOMPARE(w.detail()->browser()->failureLabel()->text(), held);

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

    // A long reason shows whole at every window size: the title and the
    // reason wrap, each label as tall as its lines at its width, and "Connect
    // again" keeps its caption; all of it inside the view.
    void failureWholeAtEverySize_data() { windowSizes(); }

    void failureWholeAtEverySize()
    {
        QFETCH(QSize, size);
        Window w;
        resizeWindow(w, size);
        const QString reason = QStringLiteral(
            "Photo Mounter is using this device and did not let go of it. Close it, or unmount the device in the "
            "file manager, and connect again. The device answered: the session is already open in another "
            "program, and it stays open until that program ends.");
        auto camera = w.service.addCamera({QStringLiteral("held"), QStringLiteral("Camera"), std::nullopt});
        camera->setSessionError(reason);
        w.service.waitForIdle();
        w.select(QStringLiteral("held"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        MediaBrowserView *browser = w.detail()->browser();
        QTRY_COMPARE(browser->currentMainArea(), browser->failureView());
        QCoreApplication::processEvents();

        QWidget *view = browser->failureView();
        const auto inside = [view](QWidget *widget) {
            return view->rect().contains(QRect(widget->mapTo(view, QPoint(0, 0)), widget->size()));
        };
        QCOMPARE(browser->failureLabel()->text(), reason);
        for (QLabel *label : {browser->failureTitleLabel(), browser->failureLabel()}) {
            QVERIFY(label->isVisible());
            QVERIFY(label->wordWrap());
            const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), QWIDGETSIZE_MAX),
                                                                   Qt::TextWordWrap | Qt::AlignHCenter, label->text());
            QVERIFY2(label->height() >= needed.height() && label->width() >= needed.width(),
                     qPrintable(QStringLiteral("%1 x %2 for %3 x %4")
                                    .arg(label->width())
                                    .arg(label->height())
                                    .arg(needed.width())
                                    .arg(needed.height())));
            QVERIFY(inside(label));
        }
        // The reason does wrap, into lines no wider than the column.
        QVERIFY(browser->failureLabel()->height() >= 2 * browser->failureLabel()->fontMetrics().height());
        QVERIFY(browser->failureLabel()->width() <= 420);
        PillButton *again = browser->connectAgainButton();
        QVERIFY(again->isVisible());
        QCOMPARE(again->shownCaption(), QStringLiteral("Connect again"));
        QVERIFY(inside(again));
    }

    // "Connect again" asks for the session again: the loading view returns
    // at once; a new failure shows its own reason, and a device that opens
    // loads its files.
    void connectAgainAfterAFailure()
    {
        Window w;
        auto camera = w.service.addCamera({QStringLiteral("held"), QStringLiteral("Camera"), std::nullopt});
        camera->setSessionError(QStringLiteral("Another program is using this device. Close it and connect again."));
        w.service.waitForIdle();
        w.select(QStringLiteral("held"));
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        MediaBrowserView *browser = w.detail()->browser();
        QTRY_COMPARE(browser->currentMainArea(), browser->failureView());
        const int asked = camera->openSessionRequests();

        const QString other = QStringLiteral("The device could not be opened.");
        camera->setSessionError(other);
        QTest::mouseClick(browser->connectAgainButton(), Qt::LeftButton);
        QCOMPARE(browser->currentMainArea(), browser->loadingView());
        QCOMPARE(camera->openSessionRequests(), asked + 1);
        QTRY_COMPARE(browser->currentMainArea(), browser->failureView());
        QCOMPARE(browser->failureLabel()->text(), other);

        camera->setSessionError(std::nullopt);
        ic::sim::FileSpec first, second;
        first.name = QStringLiteral("IMG_1.JPG");
        second.name = QStringLiteral("IMG_2.JPG");
        camera->addItems({camera->makeFile(first), camera->makeFile(second)});
        camera->completeCatalogue();
        w.service.waitForIdle();
        QTest::mouseClick(browser->connectAgainButton(), Qt::LeftButton);
        QCOMPARE(camera->openSessionRequests(), asked + 2);
        QVERIFY(w.service.waitForIdle());
        QTRY_VERIFY(!w.detail()->library()->isLoading());
        QTRY_COMPARE(browser->currentMainArea(), browser->listArea());
        QCOMPARE(browser->state().filtered().size(), 2);
        QVERIFY(!browser->sessionFailure());
    }

    // Dragging the sidebar wide stops where the browser's bars would be cut:
    // every control of both bars and the whole selection summary still show.
    void wideSidebarLeavesTheBrowserItsBars_data() { windowSizes(); }

    void wideSidebarLeavesTheBrowserItsBars()
    {
        QFETCH(QSize, size);
        Window w;
        MediaBrowserView *browser = loadedBrowser(w, size, 12);
        QVERIFY(browser);
        browser->state().selectTop(10);
        QCoreApplication::processEvents();
        QSplitter *splitter = w.window->splitter();
        const int sidebarBefore = splitter->sizes().first();
        splitter->setSizes({splitter->width(), 0});
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // The drag did widen the sidebar where the window has room for it.
        if (w.window->width() > 1000)
            QVERIFY(splitter->sizes().first() > sidebarBefore);
        const QString cut = cutControl(browser);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
    }

    // At the least window size, with something selected, the options sheet
    // is no higher than the window, and its buttons stand inside it; what
    // does not fit above them scrolls.
    void optionsSheetWithinTheWindow_data() { windowSizes(); }

    void optionsSheetWithinTheWindow()
    {
        QFETCH(QSize, size);
        Window w;
        MediaBrowserView *browser = loadedBrowser(w, size, 3);
        QVERIFY(browser);
        QTest::mouseClick(browser->bottomBar()->selectAllButton(), Qt::LeftButton);
        QTRY_VERIFY(browser->bottomBar()->transferButton()->isEnabled());
        QTest::mouseClick(browser->bottomBar()->transferButton(), Qt::LeftButton);
        TransferOptionsSheet *sheet = nullptr;
        QTRY_VERIFY((sheet = browser->findChild<TransferOptionsSheet *>()));
        QTRY_VERIFY(sheet->isVisible());
        // The tallest content: a custom subfolder and the delete warning.
        QTest::mouseClick(sheet->folderModePill(FolderMode::customSubfolder), Qt::LeftButton);
        QTest::mouseClick(sheet->deleteSwitch(), Qt::LeftButton);
        QCoreApplication::processEvents();

        QCOMPARE(sheet->width(), 580);
        QCOMPARE(sheet->height(), qMin(700, w.window->height()));
        for (QWidget *button : std::initializer_list<QWidget *>{sheet->cancelButton(), sheet->startButton()}) {
            QVERIFY(button->isVisible());
            QVERIFY(sheet->rect().contains(QRect(button->mapTo(sheet, QPoint(0, 0)), button->size())));
        }
        // Every section keeps its height and can be scrolled to.
        QWidget *sections = sheet->sectionsArea()->widget();
        QVERIFY(sections->height() >= sections->minimumSizeHint().height());
        sheet->sectionsArea()->ensureWidgetVisible(sheet->deleteWarning());
        QCoreApplication::processEvents();
        QCOMPARE(sheet->deleteWarning()->visibleRegion().boundingRect().size(), sheet->deleteWarning()->size());
    }

    // At the least width the preset row does not fit: its end fades into
    // the page, so that a cut pill shows that more follows; scrolled to
    // its end, the fade moves to the start. A wide window shows no fade.
    void presetRowShowsThatMoreFollows()
    {
        Window w;
        MediaBrowserView *browser = loadedBrowser(w, QSize(), 3);
        QVERIFY(browser);
        QCOMPARE(w.window->width(), 900);
        FilterBar *filters = browser->filterBar();
        QScrollArea *row = filters->presetRow();
        QScrollBar *sideways = row->horizontalScrollBar();
        QVERIFY(sideways->maximum() > 0);
        QCOMPARE(sideways->value(), 0);

        // The row's last columns show nothing but the page.
        const auto endIsPage = [&](bool trailing) {
            const QImage image = row->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (int x : trailing ? QList<int>{image.width() - 1, image.width() - 2} : QList<int>{0, 1}) {
                for (int y = 0; y < image.height(); ++y) {
                    const QColor pixel(image.pixel(x, y));
                    if (qAbs(pixel.red() - Theme::canvas().red()) > 2 || qAbs(pixel.blue() - Theme::canvas().blue()) > 2)
                        return false;
                }
            }
            return true;
        };
        QVERIFY(endIsPage(true));
        QVERIFY(filters->presetFade(Qt::RightEdge)->isVisible());
        QVERIFY(!filters->presetFade(Qt::LeftEdge)->isVisible());

        sideways->setValue(sideways->maximum());
        QCoreApplication::processEvents();
        QVERIFY(!filters->presetFade(Qt::RightEdge)->isVisible());
        QVERIFY(filters->presetFade(Qt::LeftEdge)->isVisible());
        QVERIFY(endIsPage(false));

        w.window->resize(ContentView::launchSize(QSize()));
        QTRY_COMPARE(sideways->maximum(), 0);
        QVERIFY(!filters->presetFade(Qt::RightEdge)->isVisible());
        QVERIFY(!filters->presetFade(Qt::LeftEdge)->isVisible());
    }

    // The tests of the window's edges again at 150 %, in a run of this
    // program at that scale: text measures differ there.
    void atOneAndAHalfTimesTheScale()
    {
        if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR"))
            QSKIP("this is the run at another scale");
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("1.5"));
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("failureWholeAtEverySize"), QStringLiteral("wideSidebarLeavesTheBrowserItsBars"),
                   QStringLiteral("bottomBarAtTheLeastWindowWidth"), QStringLiteral("optionsSheetWithinTheWindow"),
                   QStringLiteral("presetRowShowsThatMoreFollows"), QStringLiteral("barsWholeAtTheLaunchSize")});
        QVERIFY(run.waitForFinished(240000));
        const QByteArray output = run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0, output.constData());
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
    // captions, and the selection summary, with no room beside them, stands
    // whole on a line of its own above them.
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
        QCOMPARE(bar->summaryLabel()->text(), bar->summaryText());
        QVERIFY(bar->summaryLabel()->width()
                >= bar->summaryLabel()->fontMetrics().horizontalAdvance(bar->summaryText()));
        QVERIFY(!bar->summaryInLine());
        QVERIFY(bar->summaryLabel()->geometry().bottom() < bar->transferButton()->geometry().top());
        const QString cut = cutControl(browser);
        QVERIFY2(cut.isEmpty(), qPrintable(cut));
        // Every control lies inside the bar.
        for (QWidget *control : std::initializer_list<QWidget *>{bar->topMenu(), bar->selectAllButton(),
                                                                 bar->deselectAllButton(), bar->transferButton()})
            QVERIFY(bar->rect().contains(control->geometry()));

        // Where there is room, the summary goes back beside the buttons.
        w.window->resize(ContentView::launchSize(QSize()));
        QTRY_VERIFY(bar->summaryInLine());
        QCOMPARE(bar->summaryLabel()->text(), bar->summaryText());
        QTRY_VERIFY(qAbs(bar->summaryLabel()->geometry().center().y() - bar->transferButton()->geometry().center().y())
                    <= 1);
    }
};

QTEST_MAIN(TestDeviceDetail)
#include "tst_devicedetail.moc"
