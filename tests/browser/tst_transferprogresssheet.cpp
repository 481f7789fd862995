/*
 * Tests the transfer progress sheet and its job rows against a simulated device service. RunRig
 * adds simulated files with delays, read errors or halfway failures, completes the catalogue,
 * attaches the camera to a library and an engine, and builds options that point at a temporary
 * folder. A run started with engine->start returns a task that waitFor polls until it is ready.
 * SheetUnderTest builds the sheet over the shared engine with a close callback that counts calls,
 * and it scrolls the job list to a row before fetching it, because the list builds only rows in
 * view. Other tests drive JobRow and barFraction directly with hand-made TransferJob objects.
 */
#include "browser/JobList.h"
#include "browser/JobRow.h"
#include "browser/TransferProgressSheet.h"

#include "app/PillButton.h"
#include "app/Theme.h"
#include "app/ThickBar.h"

#include "core/Attachment.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>

// Registered so that these types can serve as QTest data columns.
Q_DECLARE_METATYPE(ic::sim::DeleteOutcome)
Q_DECLARE_METATYPE(TransferJob::State)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

const QString kCameraID = QStringLiteral("sim-camera");

// A simulated iPhone attached to a library and an engine the way the detail
// view attaches them, with a destination folder.
struct RunRig {
    RunRig()
    {
        // waitForIdle lets the simulated service finish adding the camera before files are added
        // to it.
        camera = service.addCamera({kCameraID, QStringLiteral("iPhone"), std::nullopt});
        service.waitForIdle();
    }

    std::shared_ptr<ic::sim::SimFile> add(const QString &name, qint64 size, ic::sim::FileSpec spec = {})
    {
        spec.name = name;
        // The content is size bytes of one letter, so each file's byte count is known exactly.
        // Every file gets the same creation time.
        spec.content = QByteArray(size, 'p');
        spec.creationDate = QDateTime(QDate(2026, 5, 3), QTime(9, 30));
        auto file = camera->makeFile(spec);
        camera->addItems({file});
        return file;
    }

    bool attach()
    {
        // Order matters here. The catalogue is completed and the service goes idle before
        // attaching. After attaching, the service must go idle again and the library must stop
        // loading within 10 seconds. Any failure returns false, so callers can QVERIFY it.
        camera->completeCatalogue();
        service.waitForIdle();
        if (!attachCamera(*manager, kCameraID, library, engine))
            return false;
        return service.waitForIdle() && QTest::qWaitFor([this] { return !library->isLoading(); }, 10000);
    }

    TransferOptions options(bool deleteAfter = false) const
    {
        TransferOptions options;
        options.destinationURL = destination.path();
        // The destination is the rig's temporary folder, which is removed with the rig;
        // deleteAfter sets whether files are deleted from the device once saved.
        options.deleteFromDeviceAfterTransfer = deleteAfter;
        return options;
    }

    ic::sim::SimService service;
    // Members initialise in declaration order, so service exists before the manager is created
    // from its browser.
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(service.browser());
    std::shared_ptr<ic::sim::SimCamera> camera;
    std::shared_ptr<MediaLibrary> library = MediaLibrary::create();
    std::shared_ptr<TransferEngine> engine = TransferEngine::create();
    QTemporaryDir destination;
};

// The progress sheet over an engine, counting its closing calls.
struct SheetUnderTest {
    // The close callback captures this. closeCalls is declared before sheet, so the counter exists
    // before the sheet can call it.
    explicit SheetUnderTest(std::shared_ptr<TransferEngine> engine)
        : sheet(std::move(engine), [this] { ++closeCalls; })
    {
        sheet.show();
    }

    JobRow *row(int index)
    {
        // Scrolling comes first because row returns null for rows out of view.
        sheet.jobList()->scrollToRow(index);
        return sheet.jobList()->row(index);
    }

    int closeCalls = 0;
    TransferProgressSheet sheet;
};

bool waitFor(QCoro::Task<> &task)
{
    // Polls the task while the event loop runs, for at most 30 seconds, and returns false on
    // timeout.
    return QTest::qWaitFor([&task] { return task.isReady(); }, 30000);
}

MediaItem itemNamed(const QString &name, qint64 size)
{
    MediaItem item;
    // Only the id, filename and size are filled in. The item is not taken from the library.
    item.id = name + QStringLiteral("_") + QString::number(size) + QStringLiteral("_0.0");
    item.filename = name;
    item.sizeBytes = size;
    return item;
}

// The exact red that failed rows must use, compared channel by channel.
const QColor kSystemRed(255, 59, 48);

} // namespace

class TestTransferProgressSheet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void followsARunWithFailuresAndDeletes_data();
    void followsARunWithFailuresAndDeletes();
    void runWithoutFiles_data();
    void runWithoutFiles();
    void emptyFilesKeepBarsEmpty();
    void warningBanner_data();
    void warningBanner();

    void rowShowsItsJob_data();
    void rowShowsItsJob();
    void rowBarFraction_data();
    void rowBarFraction();
    void longNamesStayOnOneLine();
    void manyJobsBuildOnlyTheRowsInView();
};

void TestTransferProgressSheet::cleanup()
{
    // Waits for every sheet and row to be deleted before the next test starts.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestTransferProgressSheet::followsARunWithFailuresAndDeletes_data()
{
    QTest::addColumn<ic::sim::DeleteOutcome>("outcome");
    QTest::addColumn<QString>("savedSymbol");
    QTest::addColumn<std::optional<QString>>("savedMessage");
    // Confirm deletes each saved file, which shows the deleted symbol and no message. Fail keeps
    // the plain saved symbol and adds a message instead.
    QTest::newRow("deleted") << ic::sim::DeleteOutcome::Confirm << QStringLiteral("checkmark.circle.badge.minus")
                             << std::optional<QString>();
    QTest::newRow("delete failed") << ic::sim::DeleteOutcome::Fail << QStringLiteral("checkmark.circle.fill")
                                   << std::optional<QString>(QStringLiteral("Transferred ✓ · Delete failed"));
}

void TestTransferProgressSheet::followsARunWithFailuresAndDeletes()
{
    QFETCH(ic::sim::DeleteOutcome, outcome);
    QFETCH(QString, savedSymbol);
    QFETCH(std::optional<QString>, savedMessage);

    RunRig rig;
    rig.camera->setDeleteOutcome(outcome);
    // Five files: the first delayed 2000 ms, the second failing with a read error, the third
    // delayed 1500 ms, the fourth failing halfway, the fifth plain. Sizes 1000 to 5000 add up to
    // 15,000 bytes, shown as 15 KB.
    ic::sim::FileSpec slow;
    slow.downloadDelay = std::chrono::milliseconds(2000);
    ic::sim::FileSpec slower = slow;
    slower.downloadDelay = std::chrono::milliseconds(1500);
    ic::sim::FileSpec unreadable;
    unreadable.downloadError = QStringLiteral("The device could not read the file.");
    ic::sim::FileSpec broken;
    broken.failHalfway = true;
    rig.add(QStringLiteral("IMG_0001.JPG"), 1000, slow);
    rig.add(QStringLiteral("IMG_0002.JPG"), 2000, unreadable);
    rig.add(QStringLiteral("IMG_0003.JPG"), 3000, slower);
    rig.add(QStringLiteral("IMG_0004.MOV"), 4000, broken);
    rig.add(QStringLiteral("IMG_0005.JPG"), 5000);
    QVERIFY(rig.attach());
    QList<MediaItem> items = rig.library->items();
    // Sorted by filename so that row i matches the i-th file added, whatever order the library
    // returned.
    std::sort(items.begin(), items.end(), [](const MediaItem &a, const MediaItem &b) { return a.filename < b.filename; });

    SheetUnderTest s(rig.engine);
    // Before any run: the engine's empty start state, closable.
    QCOMPARE(s.sheet.titleText(), QStringLiteral("Transfer complete"));
    QVERIFY(s.sheet.closeButton()->isEnabled());
    QCOMPARE(s.sheet.size(), QSize(620, 580));

    // Runs with delete after transfer, so the outcome column decides what saved rows show.
    auto run = rig.engine->start(items, rig.options(true));

    // Under way: the first file is being fetched, the others wait.
    QTRY_COMPARE(s.sheet.titleText(), QStringLiteral("Transfer in progress"));
    QCOMPARE(s.sheet.runSymbol(), QStringLiteral("arrow.down"));
    // Nothing is saved yet: 0 of 5 files and Zero KB of the 15 KB total.
    QCOMPARE(s.sheet.countText(), QStringLiteral("0 / 5 files"));
    QCOMPARE(s.sheet.byteText(), QStringLiteral("Zero KB of 15 KB"));
    QCOMPARE(s.sheet.percentText(), QStringLiteral("0 %"));
    QCOMPARE(s.sheet.closeButton()->title(), QStringLiteral("In progress …"));
    QVERIFY(!s.sheet.closeButton()->isEnabled());
    // The row being fetched shows activity instead of a symbol; the others show a clock in the
    // muted colour with an empty bar.
    QTRY_VERIFY(s.row(0) && s.row(0)->showsActivity());
    QCOMPARE(s.row(0)->stateSymbol(), std::nullopt);
    for (int i = 1; i < 5; ++i) {
        JobRow *row = s.row(i);
        QVERIFY(row);
        QCOMPARE(row->stateSymbol(), std::optional<QString>(QStringLiteral("clock")));
        QCOMPARE(row->stateSymbolColor(), Theme::muted());
        QCOMPARE(row->bar()->progress(), 0.0);
        QVERIFY(!row->displayedMessage());
    }
    // Neither the disabled button nor Escape leaves the sheet during the run.
    QTest::mouseClick(s.sheet.closeButton(), Qt::LeftButton);
    QTest::keyClick(&s.sheet, Qt::Key_Escape);
    QVERIFY(s.sheet.isVisible());
    QCOMPARE(s.closeCalls, 0);

    // One file saved, one failed, the third on its way. The count follows
    // the saved file although the engine publishes its bytes before the
    // job's state.
    QTRY_VERIFY(s.row(2) && s.row(2)->showsActivity());
    // The first file (1000 bytes) is saved and the second has failed: 1 / 5 files, 1 KB, and 1000
    // of 15,000 is 6.67 %, shown as 6 %, so the percentage is rounded down.
    QTRY_COMPARE(s.sheet.countText(), QStringLiteral("1 / 5 files"));
    QCOMPARE(s.sheet.byteText(), QStringLiteral("1 KB of 15 KB"));
    QCOMPARE(s.sheet.percentText(), QStringLiteral("6 %"));
    QCOMPARE(s.sheet.titleText(), QStringLiteral("Transfer in progress"));

    QVERIFY(waitFor(run));
    QTRY_COMPARE(s.sheet.titleText(), QStringLiteral("Transfer complete"));
    QCOMPARE(s.sheet.runSymbol(), QStringLiteral("checkmark"));
    // A saved file counts as finished whether or not its delete worked.
    QCOMPARE(s.sheet.countText(), QStringLiteral("3 / 5 files"));
    QCOMPARE(s.sheet.byteText(), QStringLiteral("9 KB of 15 KB"));
    QCOMPARE(s.sheet.percentText(), QStringLiteral("60 %"));
    QCOMPARE(s.sheet.overallBar()->progress(), 0.6);
    // No warning, because this camera is not locked.
    QVERIFY(!s.sheet.warningText());

    for (int i : {1, 3}) {
        JobRow *row = s.row(i);
        QVERIFY(row);
        // Failed rows get the red symbol, hide their bar and show the job's error message, which
        // makes them taller.
        QCOMPARE(row->stateSymbol(), std::optional<QString>(QStringLiteral("xmark.octagon.fill")));
        QCOMPARE(row->stateSymbolColor(), kSystemRed);
        QVERIFY(row->bar()->isHidden());
        QCOMPARE(row->displayedMessage(), row->job()->errorMessage());
        QVERIFY(!row->displayedMessage()->isEmpty());
        QCOMPARE(row->height(), JobRow::heightFor(true));
    }
    // The read error from the simulated file is shown word for word.
    QCOMPARE(s.row(1)->displayedMessage(), std::optional<QString>(QStringLiteral("The device could not read the file.")));
    for (int i : {0, 2, 4}) {
        JobRow *row = s.row(i);
        QVERIFY(row);
        QCOMPARE(row->stateSymbol(), std::optional<QString>(savedSymbol));
        QCOMPARE(row->stateSymbolColor(), Theme::ink());
        QCOMPARE(row->displayedMessage(), savedMessage);
        // The bar is hidden exactly when a message is shown; its progress stays at 1.0 either way.
        QCOMPARE(row->bar()->isHidden(), savedMessage.has_value());
        QCOMPARE(row->bar()->progress(), 1.0);
        QCOMPARE(row->height(), JobRow::heightFor(savedMessage.has_value()));
        QCOMPARE(row->displayedFileName(), row->job()->item().filename);
    }
    QCOMPARE(s.row(4)->sizeText(), QStringLiteral("5 KB"));

    QCOMPARE(s.sheet.closeButton()->title(), QStringLiteral("Done"));
    QVERIFY(s.sheet.closeButton()->isEnabled());
    // Even when the run is done, Escape does not close the sheet; only the Done button calls the
    // callback, once.
    QTest::keyClick(&s.sheet, Qt::Key_Escape);
    QCOMPARE(s.closeCalls, 0);
    QTest::mouseClick(s.sheet.closeButton(), Qt::LeftButton);
    QCOMPARE(s.closeCalls, 1);
}

void TestTransferProgressSheet::runWithoutFiles_data()
{
    QTest::addColumn<bool>("attached");
    QTest::newRow("no files") << true;
    // "no library": the engine is started without the camera ever being attached.
    QTest::newRow("no library") << false;
}

void TestTransferProgressSheet::runWithoutFiles()
{
    QFETCH(bool, attached);
    RunRig rig;
    if (attached)
        QVERIFY(rig.attach());
    SheetUnderTest s(rig.engine);
    // A run with no items still finishes: 0 / 0 files, Zero KB of Zero KB, 0 %, and no rows built.
    auto run = rig.engine->start({}, rig.options());
    QVERIFY(waitFor(run));

    QTRY_COMPARE(s.sheet.titleText(), QStringLiteral("Transfer complete"));
    QCOMPARE(s.sheet.runSymbol(), QStringLiteral("checkmark"));
    QCOMPARE(s.sheet.countText(), QStringLiteral("0 / 0 files"));
    QCOMPARE(s.sheet.byteText(), QStringLiteral("Zero KB of Zero KB"));
    QCOMPARE(s.sheet.percentText(), QStringLiteral("0 %"));
    QCOMPARE(s.sheet.jobList()->builtRowCount(), 0);
    QCOMPARE(s.sheet.closeButton()->title(), QStringLiteral("Done"));
    QVERIFY(s.sheet.closeButton()->isEnabled());
}

void TestTransferProgressSheet::emptyFilesKeepBarsEmpty()
{
    RunRig rig;
    for (int i = 0; i < 3; ++i)
        rig.add(QStringLiteral("EMPTY_%1.JPG").arg(i), 0);
    QVERIFY(rig.attach());
    SheetUnderTest s(rig.engine);
    auto run = rig.engine->start(rig.library->items(), rig.options());
    QVERIFY(waitFor(run));

    // Three empty files all end done and count 3 / 3. The percentage and every bar stay at 0,
    // since a total of zero bytes gives a fraction of 0.
    QTRY_COMPARE(s.sheet.countText(), QStringLiteral("3 / 3 files"));
    QCOMPARE(s.sheet.percentText(), QStringLiteral("0 %"));
    QCOMPARE(s.sheet.overallBar()->progress(), 0.0);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(s.row(i)->job()->state(), TransferJob::State::done);
        QCOMPARE(s.row(i)->bar()->progress(), 0.0);
    }
}

void TestTransferProgressSheet::warningBanner_data()
{
    QTest::addColumn<bool>("deleteAfter");
    QTest::newRow("deleting from a locked device") << true;
    QTest::newRow("keeping the files") << false;
}

void TestTransferProgressSheet::warningBanner()
{
    QFETCH(bool, deleteAfter);
    RunRig rig;
    ic::sim::FileSpec slow;
    slow.downloadDelay = std::chrono::milliseconds(500);
    rig.add(QStringLiteral("IMG_0001.JPG"), 1000, slow);
    rig.add(QStringLiteral("IMG_0002.JPG"), 1000);
    QVERIFY(rig.attach());
    // The camera is locked after attaching and before the run. The warning must show only when
    // deleting.
    rig.camera->setLocked(true);
    SheetUnderTest s(rig.engine);
    QVERIFY(!s.sheet.warningText());

    auto run = rig.engine->start(rig.library->items(), rig.options(deleteAfter));
    QTRY_COMPARE(s.sheet.titleText(), QStringLiteral("Transfer in progress"));
    // The banner mirrors the engine's deviceWarning both during the run and after it.
    QCOMPARE(s.sheet.warningText(), rig.engine->deviceWarning());
    QCOMPARE(s.sheet.warningText().has_value(), deleteAfter);
    QVERIFY(waitFor(run));
    QTRY_COMPARE(s.sheet.titleText(), QStringLiteral("Transfer complete"));
    QCOMPARE(s.sheet.warningText(), rig.engine->deviceWarning());
    QCOMPARE(s.sheet.warningText().has_value(), deleteAfter);
    if (deleteAfter) {
        // The long warning wraps inside the banner rather than widening the sheet.
        const int oneLine = QFontMetrics(Theme::bodyFont()).height();
        // At least two lines of body text plus 2 × 16 pixels, so the warning has wrapped onto two
        // lines or more.
        QVERIFY(s.sheet.warningBanner()->height() >= 2 * 16 + 2 * oneLine);
        // The banner is no wider than the sheet less 48 pixels.
        QVERIFY(s.sheet.warningBanner()->width() <= s.sheet.width() - 48);
    }
}

void TestTransferProgressSheet::rowShowsItsJob_data()
{
    QTest::addColumn<TransferJob::State>("state");
    QTest::addColumn<std::optional<QString>>("symbol");
    QTest::addColumn<QColor>("color");
    QTest::newRow("pending") << TransferJob::State::pending << std::optional<QString>(QStringLiteral("clock"))
                             << Theme::muted();
    // A transferring row has no symbol; it shows activity instead, so its colour is not checked.
    QTest::newRow("transferring") << TransferJob::State::transferring << std::optional<QString>() << Theme::ink();
    QTest::newRow("done") << TransferJob::State::done
                          << std::optional<QString>(QStringLiteral("checkmark.circle.fill")) << Theme::ink();
    QTest::newRow("failed") << TransferJob::State::failed
                            << std::optional<QString>(QStringLiteral("xmark.octagon.fill")) << kSystemRed;
    QTest::newRow("deleted") << TransferJob::State::deletedFromDevice
                             << std::optional<QString>(QStringLiteral("checkmark.circle.badge.minus")) << Theme::ink();
}

void TestTransferProgressSheet::rowShowsItsJob()
{
    QFETCH(TransferJob::State, state);
    QFETCH(std::optional<QString>, symbol);
    QFETCH(QColor, color);
    auto job = std::make_shared<TransferJob>(itemNamed(QStringLiteral("IMG_1.JPG"), 2000));
    JobRow row(job);
    row.resize(560, JobRow::heightFor(false));
    row.show();

    job->setState(state);
    QCOMPARE(row.stateSymbol(), symbol);
    QCOMPARE(row.showsActivity(), state == TransferJob::State::transferring);
    if (symbol)
        QCOMPARE(row.stateSymbolColor(), color);

    // The row follows its job, and another job once it is handed one.
    job->setBytesTransferred(1000);
    // The job is 2000 bytes, so 1000 transferred puts the bar at 0.5.
    QCOMPARE(row.bar()->progress(), 0.5);
    auto other = std::make_shared<TransferJob>(itemNamed(QStringLiteral("IMG_2.JPG"), 4000));
    // After setJob the row follows only the new, pending job: it shows its name and the clock, and
    // bytes added to the old job leave the bar at 0.
    row.setJob(other);
    QCOMPARE(row.displayedFileName(), QStringLiteral("IMG_2.JPG"));
    QCOMPARE(row.stateSymbol(), std::optional<QString>(QStringLiteral("clock")));
    job->setBytesTransferred(2000);
    QCOMPARE(row.bar()->progress(), 0.0);
}

void TestTransferProgressSheet::rowBarFraction_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<double>("fraction");
    // The fraction is bytes over size, capped at 1: 5000 of 1000 gives 1.0. A size of zero or
    // below always gives 0.
    QTest::newRow("half") << qint64(1000) << qint64(500) << 0.5;
    QTest::newRow("all") << qint64(1000) << qint64(1000) << 1.0;
    QTest::newRow("more than the size") << qint64(1000) << qint64(5000) << 1.0;
    QTest::newRow("empty file, nothing") << qint64(0) << qint64(0) << 0.0;
    QTest::newRow("empty file, bytes") << qint64(0) << qint64(10) << 0.0;
    QTest::newRow("nonsense size") << qint64(-5) << qint64(10) << 0.0;
}

void TestTransferProgressSheet::rowBarFraction()
{
    QFETCH(qint64, size);
    QFETCH(qint64, bytes);
    TransferJob job(itemNamed(QStringLiteral("A.JPG"), size));
    job.setBytesTransferred(bytes);
    QTEST(JobRow::barFraction(job), "fraction");
}

void TestTransferProgressSheet::longNamesStayOnOneLine()
{
    // A 300-letter name must be cut at the end with an ellipsis, keeping its start.
    const QString name = QStringLiteral("IMG_") + QString(300, u'N') + QStringLiteral(".HEIC");
    auto job = std::make_shared<TransferJob>(itemNamed(name, 48'200'000));
    JobRow row(job);
    row.resize(560, row.sizeHint().height());
    row.show();

    const auto checkCut = [](const QString &shown, const QString &full) {
        QVERIFY2(shown.endsWith(u'…') && shown.size() > 1, qPrintable(shown));
        QVERIFY(full.startsWith(shown.chopped(1)));
    };
    checkCut(row.displayedFileName(), name);
    // 48,200,000 bytes in decimal units reads 48.2 MB.
    QCOMPARE(row.sizeText(), QStringLiteral("48.2 MB"));
    QCOMPARE(row.sizeHint().height(), JobRow::heightFor(false));

    // Listed at the size that stands for "4 GiB or more": once saved, the
    // row shows the bytes saved.
    auto large = std::make_shared<TransferJob>(itemNamed(QStringLiteral("LONG.MOV"), 0xFFFFFFFF));
    JobRow largeRow(large);
    // 0xFFFFFFFF is 4,294,967,295 bytes, shown as 4.29 GB. Once the job is done, the 6,500,000,000
    // bytes saved are shown instead.
    QCOMPARE(largeRow.sizeText(), QStringLiteral("4.29 GB"));
    large->setBytesTransferred(6'500'000'000);
    large->setState(TransferJob::State::done);
    QCOMPARE(largeRow.sizeText(), QStringLiteral("6.5 GB"));

    const QString failure = QStringLiteral("The device stopped sending the file ") + QString(200, u'.');
    // A long error is cut the same way, and the row's size hint grows to the height for a row with
    // a message.
    job->setState(TransferJob::State::failed);
    job->setErrorMessage(failure);
    QVERIFY(row.displayedMessage());
    checkCut(*row.displayedMessage(), failure);
    QCOMPARE(row.sizeHint().height(), JobRow::heightFor(true));
    // Both texts and the size fit side by side in the card.
    const QFontMetrics label(Theme::labelFont());
    // The shown name must be narrower than the row less 32, 22 and 16 pixels.
    QVERIFY(label.horizontalAdvance(row.displayedFileName()) < row.width() - 32 - 22 - 16);
}

void TestTransferProgressSheet::manyJobsBuildOnlyTheRowsInView()
{
    RunRig rig;
    rig.add(QStringLiteral("REAL_A.JPG"), 1000);
    rig.add(QStringLiteral("REAL_B.JPG"), 2000);
    QVERIFY(rig.attach());
    // Files that have left the device fail at once; the real ones are saved.
    QList<MediaItem> items;
    // 3000 items that are not on the device, except indexes 7 and 2500, which are replaced by the
    // two real files.
    for (int i = 0; i < 3000; ++i)
        items.append(itemNamed(QStringLiteral("GONE_%1.JPG").arg(i), 100));
    items[7] = rig.library->items().at(0);
    items[2500] = rig.library->items().at(1);

    SheetUnderTest s(rig.engine);
    auto run = rig.engine->start(items, rig.options());
    QVERIFY(waitFor(run));
    QTRY_COMPARE(s.sheet.countText(), QStringLiteral("2 / 3000 files"));

    JobList *list = s.sheet.jobList();
    const int viewHeight = list->viewport()->height();
    const int plain = JobRow::heightFor(false);
    const int withMessage = JobRow::heightFor(true);
    QVERIFY(withMessage > plain);
    // The rows of plain height plus the 8-pixel gap that fit the viewport, plus two. For example,
    // a 400 px viewport with 56 px rows gives 400 / 64 = 6, plus 2 makes 8 rows at most.
    const int inView = viewHeight / (plain + 8) + 2;
    QVERIFY2(list->builtRowCount() <= inView, qPrintable(QString::number(list->builtRowCount())));

    // Positions agree with summing every card's height.
    int top = 2;
    for (int i = 0; i < 3000; ++i) {
        const bool hasMessage = rig.engine->jobs()[i]->errorMessage().has_value();
        QCOMPARE(hasMessage, i != 7 && i != 2500);
        if (i % 250 == 0 || i == 7 || i == 8 || i == 2500 || i == 2501 || i == 2999)
            QCOMPARE(list->rowRect(i).top(), top);
        top += (hasMessage ? withMessage : plain) + 8;
    }
    // The content height is the last row's bottom plus 2, since the gap after the last row is not
    // added.
    QCOMPARE(list->contentHeight(), top - 8 + 2);
    QCOMPARE(list->verticalScrollBar()->maximum(), list->contentHeight() - viewHeight);

    // Jumping far down builds the target row at its rectangle less the scroll offset and tears
    // down row 0. The built count stays within one of the in-view bound.
    for (int i : {2500, 2999, 1234}) {
        list->scrollToRow(i);
        JobRow *row = list->row(i);
        QVERIFY(row);
        QCOMPARE(row->job(), rig.engine->jobs()[i]);
        QCOMPARE(row->y(), list->rowRect(i).top() - list->verticalScrollBar()->value());
        QVERIFY(!list->row(0));
        QVERIFY(list->builtRowCount() <= inView + 1);
        QCOMPARE(row->stateSymbol(), std::optional<QString>(i == 2500 ? QStringLiteral("checkmark.circle.fill")
                                                                      : QStringLiteral("xmark.octagon.fill")));
    }
}

QTEST_MAIN(TestTransferProgressSheet)
#include "tst_transferprogresssheet.moc"
