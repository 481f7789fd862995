/*
 * Drives the browser's transfer flow through its options and progress sheets by simulated clicks,
 * over a simulated camera that BrowserRig loads. Each test builds a Browser, which loads the files
 * and shows the view, then opens the options sheet with Select All and Transfer and checks the
 * sheets, the view state and the engine. The folder chooser is replaced by a lambda returning a
 * temporary directory, and the delete confirmation is answered ahead with setNextDeleteAnswer.
 * cleanup resets both hooks and waits until every top-level window has gone, so no sheet carries
 * over into the next test.
 */
#include "browser_fixture.h"

#include "browser/BottomBar.h"
#include "browser/FolderChooser.h"
#include "browser/MediaBrowserView.h"
#include "browser/SwitchToggle.h"
#include "browser/TransferOptionsSheet.h"
#include "browser/TransferProgressSheet.h"
#include "browser/TransferSheets.h"

#include "app/PillButton.h"

#include <QApplication>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A loaded browser over the simulated camera, as the detail column shows it.
struct Browser {
    // Sizes start at 100 and grow by 100 before each use, so three files get 200, 300 and 400
    // bytes, 900 in all. The second argument of rig.file is true only for names ending in .MOV.
    explicit Browser(const QList<std::pair<QString, QDateTime>> &files)
    {
        ic::CameraItemList items;
        qint64 size = 100;
        for (const auto &[name, created] : files)
            items.push_back(rig.file(name, name.endsWith(QStringLiteral(".MOV")), size += 100, created));
        // Tests check loaded first, since the rest means nothing if the simulated catalogue never
        // loaded.
        loaded = rig.load(items);
        view.resize(900, 600);
        view.show();
        view.state().appear();
    }

    // Looked up on each call, so it returns null if the view holds no TransferSheets child.
    TransferSheets *sheets() const { return view.findChild<TransferSheets *>(); }
    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    // Transfer can enable only after the selection reaches the bottom bar, so it polls before
    // clicking.
    void openOptions()
    {
        click(view.bottomBar()->selectAllButton());
        QTRY_VERIFY(view.bottomBar()->transferButton()->isEnabled());
        click(view.bottomBar()->transferButton());
    }

    BrowserRig rig;
    bool loaded = false;
    // Declared after rig so it is built after rig, whose library and engine it takes.
    MediaBrowserView view{rig.library, rig.engine};
};

// Sorting makes the comparison independent of the order the iterator finds files in.
QStringList filesUnder(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

class TestTransferSheets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup()
    {
        setFolderChooser({});
        TransferOptionsSheet::setNextDeleteAnswer(std::nullopt);
        // Browser windows can close a turn after the test returns, hence the poll rather than a
        // single check.
        QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    // "Transfer", the options sheet, the progress sheet and "Done", by clicks,
    // to the files in their year folders and gone from the device.
    void transferThroughBothSheets()
    {
        // The dates put IMG_1 under 2025 and IMG_2 and CLIP.MOV under 2026 in year-only mode.
        Browser b({{QStringLiteral("IMG_1.JPG"), at(2025, 7, 1, 12)},
                   {QStringLiteral("IMG_2.JPG"), at(2026, 1, 2, 12)},
                   {QStringLiteral("CLIP.MOV"), at(2026, 3, 4, 12)}});
        QVERIFY(b.loaded);
        QTRY_COMPARE(b.view.state().filtered().size(), 3);
        QVERIFY(b.sheets());

        b.openOptions();
        QTRY_VERIFY(b.sheets()->optionsSheet() && b.sheets()->optionsSheet()->isVisible());
        TransferOptionsSheet *options = b.sheets()->optionsSheet();
        QCOMPARE(options->parentWidget(), &b.view);
        QCOMPARE(options->windowModality(), Qt::WindowModal);
        // 900 bytes is 200 + 300 + 400 from the sizes the Browser gives.
        QCOMPARE(options->countText(), QStringLiteral("3 items · 900 bytes"));
        QVERIFY(!b.view.state().showProgress());

        QTemporaryDir destination;
        setFolderChooser([&](QWidget *, const QString &, const QString &) {
            return std::optional<QString>(destination.path());
        });
        // The chooser hook answers the change button with the temporary directory.
        b.click(options->changeButton());
        b.click(options->folderModePill(FolderMode::yearOnly));
        b.click(options->deleteSwitch());
        // Answered before Start, so the confirmation the delete switch brings up gets yes.
        TransferOptionsSheet::setNextDeleteAnswer(true);
        b.click(options->startButton());

        QTRY_VERIFY(!b.sheets()->optionsSheet());
        QVERIFY(!b.view.state().showOptions());
        QVERIFY(b.view.state().showProgress());
        TransferProgressSheet *progress = b.sheets()->progressSheet();
        QVERIFY(progress && progress->isVisible());
        QCOMPARE(progress->parentWidget(), &b.view);
        // The run starts on the next turn and ends on its own.
        QTRY_VERIFY_WITH_TIMEOUT(b.rig.engine->jobs().size() == 3 && !b.rig.engine->isRunning(), 20000);
        // The sheet redraws on the turn after the engine's last change.
        QTRY_COMPARE(progress->titleText(), QStringLiteral("Transfer complete"));
        QCOMPARE(progress->countText(), QStringLiteral("3 / 3 files"));
        QVERIFY(progress->closeButton()->isEnabled());
        QCOMPARE(progress->closeButton()->title(), QStringLiteral("Done"));

        // Year-only mode puts each file directly in its year folder.
        QCOMPARE(filesUnder(destination.path()),
                 QStringList({"2025/IMG_1.JPG", "2026/CLIP.MOV", "2026/IMG_2.JPG"}));
        QFile clip(QDir(destination.path()).filePath(QStringLiteral("2026/CLIP.MOV")));
        QVERIFY(clip.open(QIODevice::ReadOnly));
        // CLIP.MOV is the third file, so it has 400 bytes, all 'x' in the simulated camera's
        // content.
        QCOMPARE(clip.readAll(), QByteArray(400, 'x'));
        // With deletion confirmed, all three files leave the device.
        QCOMPARE(b.rig.camera->deletedFiles().size(), size_t(3));
        QTRY_VERIFY(b.rig.library->items().isEmpty()); // at the library's next step
        // The selection lasts through the run ...
        QCOMPARE(b.view.state().selectedIDs().size(), 3);

        // ... and "Done" clears it.
        b.click(progress->closeButton());
        // Done closes the sheet and clears the selection and the last selected index.
        QTRY_VERIFY(!b.sheets()->progressSheet());
        QVERIFY(!b.view.state().showProgress());
        QVERIFY(b.view.state().selectedIDs().isEmpty());
        QVERIFY(!b.view.state().lastSelectedIndex());
    }

    // Cancel and Escape close the options sheet with nothing started and the
    // selection kept; the next sheet starts from the defaults.
    void cancelledOptions()
    {
        Browser b({{QStringLiteral("IMG_1.JPG"), at(2025, 7, 1, 12)}, {QStringLiteral("IMG_2.JPG"), at(2026, 1, 2, 12)}});
        QVERIFY(b.loaded);
        QTRY_COMPARE(b.view.state().filtered().size(), 2);

        b.openOptions();
        QTRY_VERIFY(b.sheets()->optionsSheet());
        // A folder mode is chosen and then cancelled, to show that the next sheet does not keep
        // it.
        b.click(b.sheets()->optionsSheet()->folderModePill(FolderMode::yearMonth));
        b.click(b.sheets()->optionsSheet()->cancelButton());
        QTRY_VERIFY(!b.sheets()->optionsSheet());
        QVERIFY(!b.view.state().showOptions());
        QVERIFY(!b.view.state().showProgress());
        QCOMPARE(b.view.state().selectedIDs().size(), 2);

        // The selection survived the cancel, so Transfer is clicked without selecting again.
        b.click(b.view.bottomBar()->transferButton());
        QTRY_VERIFY(b.sheets()->optionsSheet());
        QCOMPARE(b.sheets()->optionsSheet()->folderMode(), FolderMode::none);
        QTest::keyClick(b.sheets()->optionsSheet(), Qt::Key_Escape);
        QTRY_VERIFY(!b.sheets()->optionsSheet());
        QVERIFY(!b.view.state().showOptions());
        // Neither cancel nor Escape queues any job.
        QVERIFY(b.rig.engine->jobs().isEmpty());
        QVERIFY(!b.rig.engine->isRunning());
    }

    // A second run's sheet opens on that run, not on the end of the last one.
    void progressSheetOpensOnTheNewRun()
    {
        Browser b({{QStringLiteral("IMG_1.JPG"), at(2025, 7, 1, 12)}, {QStringLiteral("IMG_2.JPG"), at(2026, 1, 2, 12)}});
        QVERIFY(b.loaded);
        QTRY_COMPARE(b.view.state().filtered().size(), 2);
        QTemporaryDir destination;
        setFolderChooser([&](QWidget *, const QString &, const QString &) {
            return std::optional<QString>(destination.path());
        });

        b.openOptions();
        QTRY_VERIFY(b.sheets()->optionsSheet());
        // Start is pressed only after the chooser has set the temporary directory as the
        // destination.
        b.click(b.sheets()->optionsSheet()->changeButton());
        b.click(b.sheets()->optionsSheet()->startButton());
        QTRY_VERIFY(b.sheets()->progressSheet());
        QTRY_VERIFY_WITH_TIMEOUT(!b.rig.engine->isRunning(), 20000);
        QTRY_COMPARE(b.sheets()->progressSheet()->titleText(), QStringLiteral("Transfer complete"));
        b.click(b.sheets()->progressSheet()->closeButton());
        QTRY_VERIFY(!b.sheets()->progressSheet());

        // One file this time; the sheet is read as it opens, before any
        // further turn of the event loop.
        const QString first = b.view.state().filtered().at(0).id;
        // One file this time, so a sheet still showing the last run would read 2 / 2 and complete.
        b.view.state().setSelectedIDs({first});
        b.click(b.view.bottomBar()->transferButton());
        QTRY_VERIFY(b.sheets()->optionsSheet());
        b.click(b.sheets()->optionsSheet()->changeButton());
        b.click(b.sheets()->optionsSheet()->startButton());
        // Read with no polling: the sheet must hold the new run's state as soon as Start returns.
        TransferProgressSheet *progress = b.sheets()->progressSheet();
        QVERIFY(progress);
        QCOMPARE(progress->titleText(), QStringLiteral("Transfer in progress"));
        QCOMPARE(progress->countText(), QStringLiteral("0 / 1 files"));
        QCOMPARE(progress->runSymbol(), QStringLiteral("arrow.down"));
        QVERIFY(!progress->closeButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!b.rig.engine->isRunning(), 20000);
        QTRY_COMPARE(progress->titleText(), QStringLiteral("Transfer complete"));
    }
};

QTEST_MAIN(TestTransferSheets)
#include "tst_transfersheets.moc"
