#include "browser_fixture.h"

#include "browser/BottomBar.h"
#include "browser/BrowserState.h"
#include "browser/DeleteAlert.h"
#include "browser/DeviceDetailView.h"
#include "browser/MediaBrowserView.h"
#include "browser/SwitchToggle.h"
#include "browser/TransferOptionsSheet.h"
#include "browser/TransferProgressSheet.h"
#include "browser/TransferSheets.h"

#include "app/ContentView.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/PillButton.h"

#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QFileDialog>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// The options sheet starts in the Downloads folder: a scratch home for it.
struct ScratchHome {
    QTemporaryDir home;
    QByteArray oldHome = qgetenv("HOME");
    ScratchHome() { qputenv("HOME", home.path().toLocal8Bit()); }
    ~ScratchHome() { qputenv("HOME", oldHome); }
};

QList<QWidget *> visibleDialogs()
{
    QList<QWidget *> open;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog *>(widget) && widget->isVisible())
            open.append(widget);
    }
    return open;
}

} // namespace

// The device's removal, or a switch to another device, takes the browser and
// its sheets away while a sheet, the folder dialog or the delete alert is
// open. None of them may run an event loop of its own that the teardown
// could reach.
class TestSheetTeardown : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty()); }

    void browserGoesWhileADialogIsOpen_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<bool>("unplug");
        for (const char *dialog : {"options", "chooser", "deleteAlert", "progress"}) {
            QTest::addRow("%s, device unplugged", dialog) << QString::fromLatin1(dialog) << true;
            QTest::addRow("%s, other device selected", dialog) << QString::fromLatin1(dialog) << false;
        }
    }

    void browserGoesWhileADialogIsOpen()
    {
        QFETCH(QString, dialog);
        QFETCH(bool, unplug);

        ScratchHome home;
        WindowRig w;
        // Slow downloads keep the run going while the device goes.
        w.plug(QStringLiteral("a"), QStringLiteral("Phone A"), 2, std::chrono::milliseconds(300));
        w.plug(QStringLiteral("b"), QStringLiteral("Phone B"), 2);
        w.select(QStringLiteral("a"));
        QVERIFY(w.detail());
        QTest::mouseClick(w.detail()->connectButton(), Qt::LeftButton);
        QTRY_VERIFY(w.detail()->browser());
        MediaBrowserView *browser = w.detail()->browser();
        QTRY_VERIFY_WITH_TIMEOUT(!w.detail()->library()->isLoading(), 10000);
        QTRY_COMPARE(browser->state().filtered().size(), 2);
        const std::weak_ptr<TransferEngine> engine = w.detail()->transfer();

        QTest::mouseClick(browser->bottomBar()->selectAllButton(), Qt::LeftButton);
        QTRY_VERIFY(browser->bottomBar()->transferButton()->isEnabled());
        QTest::mouseClick(browser->bottomBar()->transferButton(), Qt::LeftButton);
        auto *sheets = browser->findChild<TransferSheets *>();
        QVERIFY(sheets);
        QTRY_VERIFY(sheets->optionsSheet() && sheets->optionsSheet()->isVisible());
        TransferOptionsSheet *options = sheets->optionsSheet();

        const QPointer<DeviceDetailView> detail = w.detail();
        const QPointer<MediaBrowserView> browserGone = browser;
        const auto takeTheBrowserAway = [&] {
            if (unplug)
                w.service.removeDevice(w.manager->rawDevice(QStringLiteral("a")));
            else
                w.select(QStringLiteral("b"));
        };

        QPointer<QWidget> open;
        bool taken = false;
        if (dialog == QLatin1String("options")) {
            open = options;
        } else if (dialog == QLatin1String("chooser")) {
            // The real dialog. The removal is also queued before it opens, so
            // a dialog that ran its own event loop would meet it there.
            QTimer::singleShot(50, options, [&] {
                open = options->findChild<QFileDialog *>();
                if (open && open->isVisible() && visibleDialogs().contains(open.data())) {
                    taken = true;
                    takeTheBrowserAway();
                }
            });
            QTest::mouseClick(options->changeButton(), Qt::LeftButton);
            QTRY_VERIFY(taken);
        } else if (dialog == QLatin1String("deleteAlert")) {
            QTest::mouseClick(options->deleteSwitch(), Qt::LeftButton);
            QTest::mouseClick(options->startButton(), Qt::LeftButton);
            QTRY_VERIFY((open = options->findChild<DeleteAlert *>()) && open->isVisible());
        } else {
            QTest::mouseClick(options->startButton(), Qt::LeftButton);
            QTRY_VERIFY((open = sheets->progressSheet()) && open->isVisible());
            QVERIFY(w.detail()->transfer()->isRunning());
        }
        if (!taken) {
            QVERIFY(visibleDialogs().contains(open.data()));
            takeTheBrowserAway();
        }

        if (unplug) {
            QVERIFY(w.service.waitForIdle());
            QTRY_VERIFY(w.window->welcome());
            QTRY_VERIFY(!detail);
        } else {
            QCOMPARE(w.detail(), detail.data());
            QVERIFY(w.detail()->connectPrompt());
            QTRY_VERIFY(!browserGone);
        }
        QTRY_VERIFY(!open);
        QTRY_VERIFY(visibleDialogs().isEmpty());

        // The window goes on working: back to the other device's browser or
        // prompt, and the run (if any) ends on its own.
        if (unplug) {
            w.select(QStringLiteral("b"));
            QVERIFY(w.detail() && w.detail()->connectPrompt());
        } else {
            w.select(QStringLiteral("a"));
            QVERIFY(w.detail()->browser());
            QTRY_VERIFY_WITH_TIMEOUT(!w.detail()->library()->isLoading(), 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(engine.expired() || !engine.lock()->isRunning(), 20000);
    }
};

QTEST_MAIN(TestSheetTeardown)
#include "tst_sheetteardown.moc"
