/*
 * Tests TransferEngine running against a simulated camera: each test adds FileSpec files to a
 * TransferRig, binds a media library, starts a run with some items and options, and waits for the
 * returned task. It then checks each TransferJob's state, message and bytes, the engine's byte
 * totals and progress, the diagnostic lines written around deletion, the files left in the
 * destination and the delete requests the device received. Diagnostic lines are read through
 * DiagnosticCapture or through the static TransferEngine diagnostic sink, which tests that set it
 * reset with a scope guard. JobNotifications counts each job's signals, and QTRY waits spin the
 * event loop until the run ends.
 */
#include "catalogue_fixture.h"
#include "transfer_fixture.h"

#include "imagecapture/SafeFileWriter.h"

#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <unistd.h>

using ic::sim::DeleteOutcome;
using ic::sim::FileSpec;
using State = TransferJob::State;

// Registered so DeleteOutcome can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(DeleteOutcome)

namespace {

// The exact texts the engine must produce for diagnostic lines, job messages and the device
// warning. The tests compare whole strings, so any change of wording in the engine fails them.
const QString Requesting = QStringLiteral("[Zelk DELETE] requesting delete for: ");
const QString Rejected = QStringLiteral("[Zelk DELETE] requestDeleteFiles returned nil progress — request rejected");
const QString NoDeviceText = QStringLiteral("Transferred ✓ · Delete failed (no device)");
const QString LockedText = QStringLiteral("Transferred ✓ · Delete failed — iPhone locked");
const QString DeleteFailedText = QStringLiteral("Transferred ✓ · Delete failed");
const QString GoneText = QStringLiteral("File no longer available on device.");
const QString UnverifiedText = QStringLiteral("The saved file could not be verified.");
const QString LockedWarning =
    QStringLiteral("iPhone is locked — please unlock with your passcode so files can be deleted after transfer.");

// Builds the completion line with the two flags as lowercase words, for example (true, false) ends
// in "succeeded=true failed=false".
QString completionLine(bool succeeded, bool failed)
{
    return QStringLiteral("[Zelk DELETE] completion: succeeded=%1 failed=%2")
        .arg(succeeded ? "true" : "false", failed ? "true" : "false");
}

// A file spec with only name and content set; size, dates, delays and injected errors keep their
// FileSpec defaults.
FileSpec spec(const QString &name, const QByteArray &content)
{
    FileSpec s;
    s.name = name;
    s.content = content;
    return s;
}

// True only if the file opened and every byte was written; opening WriteOnly truncates an existing
// file.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure because the written count is compared with the full size.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Test slots are declared here and defined below; QTest runs them in this declaration order.
class TestTransfer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void emptyRun();
    void runWithoutLibrary_data();
    void runWithoutLibrary();
    void runWithFailures();
    void savingOverlapsTheNextDownload_data();
    void savingOverlapsTheNextDownload();
    void allSizesZero();
    void oddSizes();
    void unknownLargeSizeCountsTheBytesSaved();
    void unwritableDestination();
    void savesIntoDateFolders();
    void lockedDeviceWarning_data();
    void lockedDeviceWarning();
    void deleteOutcome_data();
    void deleteOutcome();
    void lateCompletionAfterRejection();
    void deleteLinesReachStandardOutput();

    // Nothing the user already has is ever lost.
    void failedDownloadKeepsExistingFile();
    void sameNamedItems_data();
    void sameNamedItems();
    void identicalReimportReplaces();
    void hostileNamesStayInside();
    void unverifiedFileIsNotDeleted_data();
    void unverifiedFileIsNotDeleted();
    void secondRunIsRefusedWhileOneRuns();
    void runClearsWhatAStoppedRunLeft();
    void folderFlushedBeforeDelete_data();
    void folderFlushedBeforeDelete();
};

// A run with no items still runs: isRunning goes true and back to false, and each aggregate signal
// fires exactly once, for the reset at the start.
void TestTransfer::emptyRun()
{
    TransferRig rig;
    QVERIFY(rig.bind());
    auto &engine = *rig.engine;
    QList<bool> running;
    // Records isRunning at each emission, so the order true, false is checked, not only the count.
    connect(&engine, &TransferEngine::isRunningChanged, this, [&] { running.append(engine.isRunning()); });
    QSignalSpy jobs(&engine, &TransferEngine::jobsChanged);
    QSignalSpy total(&engine, &TransferEngine::totalBytesChanged);
    QSignalSpy transferred(&engine, &TransferEngine::transferredBytesChanged);
    QSignalSpy warning(&engine, &TransferEngine::deviceWarningChanged);

    // rig.run is assumed to start the run and return true once it has finished.
    QVERIFY(rig.run({}, rig.options(true)));
    QCOMPARE(running, (QList<bool>{true, false}));
    QCOMPARE(jobs.count(), 1);
    QCOMPARE(total.count(), 1);
    QCOMPARE(transferred.count(), 1);
    QCOMPARE(warning.count(), 1);
    QVERIFY(engine.jobs().isEmpty());
    QCOMPARE(engine.totalBytes(), 0);
    QCOMPARE(engine.transferredBytes(), 0);
    // Zero of zero bytes reads as 0.0 progress.
    QCOMPARE(engine.progress(), 0.0);
}

// Two ways to have no library: never bound, or bound and then destroyed.
void TestTransfer::runWithoutLibrary_data()
{
    QTest::addColumn<bool>("bindFirst");
    QTest::newRow("never bound") << false;
    QTest::newRow("library gone") << true;
}

// Without a library, start returns an already finished task and does nothing else: no signals, no
// jobs, and no download is ever asked of the device.
void TestTransfer::runWithoutLibrary()
{
    QFETCH(bool, bindFirst);
    TransferRig rig;
    auto file = rig.addFile(spec("IMG_0001.JPG", "bytes"));
    QList<MediaItem> items;
    if (bindFirst) {
        QVERIFY(rig.bind());
        items = rig.library->items();
        // After the library is destroyed, engine.library() is empty, so the engine does not keep
        // the library alive.
        rig.library.reset();
        QVERIFY(!rig.engine->library());
    } else {
        // Never bound: the item is built by hand, with the id that MediaLibrary::itemID gives for
        // this file, so it would match the file if the engine looked it up.
        MediaItem item;
        item.id = MediaLibrary::itemID(*file);
        item.filename = QStringLiteral("IMG_0001.JPG");
        items.append(item);
    }
    QSignalSpy running(rig.engine.get(), &TransferEngine::isRunningChanged);
    QSignalSpy jobs(rig.engine.get(), &TransferEngine::jobsChanged);
    QSignalSpy warning(rig.engine.get(), &TransferEngine::deviceWarningChanged);

    auto task = rig.engine->start(items, rig.options(true));
    QVERIFY(task.isReady());
    QCOMPARE(running.count(), 0);
    QCOMPARE(jobs.count(), 0);
    QCOMPARE(warning.count(), 0);
    QVERIFY(!rig.engine->isRunning());
    QVERIFY(rig.engine->jobs().isEmpty());
    // Waiting for the service to go idle makes sure no download was queued after start returned.
    QVERIFY(rig.service.waitForIdle());
    QCOMPARE(file->downloadRequests(), 0);
}

// Five files: A succeeds, B's download fails after 200 ms, C leaves the device while B is on its
// way, D stops halfway through 64 KiB, and E succeeds. Each failure fails only its own job; the
// run goes on to the next file.
void TestTransfer::runWithFailures()
{
    TransferRig rig;
    // Both the delay and the error apply to B's download.
    FileSpec busy = spec("B.JPG", "bravo!");
    busy.downloadError = QStringLiteral("The device is busy.");
    busy.downloadDelay = std::chrono::milliseconds(200);
    // 64 KiB of content, so the download is cut off partway rather than at the start.
    FileSpec halfway = spec("D.MOV", QByteArray(64 * 1024, 'd'));
    halfway.failHalfway = true;
    const QList files{rig.addFile(spec("A.JPG", "alpha")), rig.addFile(busy), rig.addFile(spec("C.JPG", "charlie")),
                      rig.addFile(halfway), rig.addFile(spec("E.JPG", "echo-echo"))};
    QVERIFY(rig.bind());
    const QList<MediaItem> items = rig.itemsFor(files);
    JobNotifications notes(*rig.engine);
    QSignalSpy transferred(rig.engine.get(), &TransferEngine::transferredBytesChanged);

    auto task = rig.engine->start(items, rig.options());
    // C leaves the device while B is on its way.
    const auto jobB = rig.engine->jobs().at(1);
    // C is removed as soon as B enters transferring, so by C's turn the device no longer lists it:
    // C is never downloaded and fails with GoneText.
    connect(jobB.get(), &TransferJob::stateChanged, this, [&] {
        if (jobB->state() == State::transferring)
            rig.camera->removeItems({files[2]});
    });
    // Waits up to 30 seconds, processing events, since the run finishes asynchronously.
    QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 30000);

    const auto &jobs = rig.engine->jobs();
    QCOMPARE(jobs.size(), 5);
    const QList<State> states{State::done, State::failed, State::failed, State::failed, State::done};
    const QList<std::optional<QString>> messages{std::nullopt, QStringLiteral("The device is busy."), GoneText,
                                                 QStringLiteral("The device stopped sending the file."), std::nullopt};
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(jobs[i]->state(), states[i]);
        QCOMPARE(jobs[i]->errorMessage(), messages[i]);
        QCOMPARE(jobs[i]->item(), items[i]);
    }
    // The byte counts equal the saved lengths: "alpha" is 5 bytes and "echo-echo" is 9.
    QCOMPARE(jobs[0]->bytesTransferred(), 5);
    QCOMPARE(jobs[1]->bytesTransferred(), 0);
    QCOMPARE(jobs[4]->bytesTransferred(), 9);
    QCOMPARE(files[2]->downloadRequests(), 0);

    // Per file: two state writes and one byte write on success, one message on failure.
    QCOMPARE(notes.of(0).state, 2);
    QCOMPARE(notes.of(0).bytes, 1);
    QCOMPARE(notes.of(0).message, 0);
    QCOMPARE(notes.of(1).state, 2);
    QCOMPARE(notes.of(1).message, 1);
    // C never enters transferring: it gets one state write, straight to failed, plus its message.
    QCOMPARE(notes.of(2).state, 1);
    QCOMPARE(notes.of(2).message, 1);
    QCOMPARE(notes.of(3).bytes, 0);

    QVERIFY(!rig.engine->isRunning());
    // The total is the sum of the listed sizes of all five files, failed ones included: 5 + 6 + 7
    // + 65536 + 9 = 65563.
    QCOMPARE(rig.engine->totalBytes(), 5 + 6 + 7 + 64 * 1024 + 9);
    // Only completed files add to transferredBytes: 5 + 9 = 14.
    QCOMPARE(rig.engine->transferredBytes(), 5 + 9);
    // One emission for the reset at the start and one for each completed file.
    QCOMPARE(transferred.count(), 1 + 2);
    // Progress is transferred over total: 14 / 65563.
    QCOMPARE(rig.engine->progress(), 14.0 / rig.engine->totalBytes());
    // Failed jobs leave nothing behind, not even D's partial data.
    QCOMPARE(rig.filesOnDisk(), (QStringList{"dest/A.JPG", "dest/E.JPG"}));
    QCOMPARE(rig.contents("dest/E.JPG"), QByteArray("echo-echo"));
}

// Runs the overlap test once keeping the originals and once deleting them.
void TestTransfer::savingOverlapsTheNextDownload_data()
{
    QTest::addColumn<bool>("deleteAfter");
    QTest::newRow("keeping") << false;
    QTest::newRow("deleting") << true;
}

// Without deletion, a file is flushed and named while the next one is read,
// and never more than one: the file after that waits until the first is
// done. A save that fails fails its own job only. With deletion, each file
// is saved (and deleted) before the next one is asked for.
void TestTransfer::savingOverlapsTheNextDownload()
{
    // Only jobs 1 to 3 are watched: when job i enters transferring, the states of all jobs before
    // it are recorded, which shows how far saving had come when each download began.
    QFETCH(bool, deleteAfter);
    TransferRig rig;
    FileSpec slow = spec("A.JPG", "alpha");
    // A's save takes 400 ms, long enough for the next download to start while A is saved when
    // saving overlaps.
    slow.saveDelay = std::chrono::milliseconds(400);
    FileSpec refused = spec("C.JPG", "charlie");
    // C's save fails with this text, which becomes C's job message.
    refused.saveError = QStringLiteral("The disk is full.");
    const QList files{rig.addFile(slow), rig.addFile(spec("B.JPG", "bravo")), rig.addFile(refused),
                      rig.addFile(spec("D.JPG", "delta"))};
    QVERIFY(rig.bind());

    auto task = rig.engine->start(rig.itemsFor(files), rig.options(deleteAfter));
    const auto jobs = rig.engine->jobs();
    QCOMPARE(jobs.size(), 4);
    // What the jobs before had come to when each job began.
    QList<QList<State>> before;
    // The destination as seen at the moment B starts, to tell whether A was already saved.
    QStringList onDiskWhenBStarted;
    for (int i = 1; i < jobs.size(); ++i) {
        // i is captured by value because the loop variable changes; the other captures are by
        // reference and outlive the run.
        connect(jobs[i].get(), &TransferJob::stateChanged, this, [&, i] {
            if (jobs[i]->state() != State::transferring)
                return;
            QList<State> states;
            for (int j = 0; j < i; ++j)
                states.append(jobs[j]->state());
            before.append(states);
            // When keeping, A is still being saved as B starts, so nothing is on disk yet; when
            // deleting, A is already saved.
            if (i == 1)
                onDiskWhenBStarted = rig.filesOnDisk();
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 30000);

    // In a deleting run a finished job ends at deletedFromDevice instead of done.
    const State saved = deleteAfter ? State::deletedFromDevice : State::done;
    const State saving = State::transferring;
    if (deleteAfter) {
        QCOMPARE(before, (QList<QList<State>>{{saved}, {saved, saved}, {saved, saved, State::failed}}));
        QCOMPARE(onDiskWhenBStarted, QStringList{"dest/A.JPG"});
    } else {
        // B began while A was being saved; C only once A was done, while B
        // was saved; D while C was being saved (and was then refused).
        QCOMPARE(before, (QList<QList<State>>{{saving}, {saved, saving}, {saved, saved, saving}}));
        QVERIFY(onDiskWhenBStarted.isEmpty());
    }
    const QList<State> states{saved, saved, State::failed, saved};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(jobs[i]->state(), states[i]);
        // The last download options carry a received value exactly in keeping runs, for every job
        // including the refused one.
        QCOMPARE(bool(files[i]->lastDownloadOptions().received), !deleteAfter);
    }
    QCOMPARE(jobs[2]->errorMessage(), QStringLiteral("The disk is full."));
    QCOMPARE(rig.filesOnDisk(), (QStringList{"dest/A.JPG", "dest/B.JPG", "dest/D.JPG"}));
    QCOMPARE(rig.contents("dest/A.JPG"), QByteArray("alpha"));
    // A, B and D count five bytes each; C's refused save adds nothing.
    QCOMPARE(rig.engine->transferredBytes(), 5 + 5 + 5);
    // C is never deleted from the device because its save failed.
    if (deleteAfter)
        QCOMPARE(rig.camera->deletedFiles(), (ic::CameraItemList{files[0], files[1], files[3]}));
}

// Both files are listed at size 0, although the first holds 16 bytes. Totals follow the listed
// sizes and stay 0, progress stays 0.0, and both files are still saved in full and end done.
void TestTransfer::allSizesZero()
{
    TransferRig rig;
    FileSpec first = spec("ZERO1.JPG", "not really empty");
    // The listed size differs from the real content length.
    first.size = 0;
    FileSpec second = spec("ZERO2.JPG", "");
    second.size = 0;
    const QList files{rig.addFile(first), rig.addFile(second)};
    QVERIFY(rig.bind());
    QVERIFY(rig.run(rig.itemsFor(files), rig.options()));

    // The total is the sum of the listed sizes, 0 + 0.
    QCOMPARE(rig.engine->totalBytes(), 0);
    QCOMPARE(rig.engine->transferredBytes(), 0);
    QCOMPARE(rig.engine->progress(), 0.0);
    for (const auto &job : rig.engine->jobs())
        QCOMPARE(job->state(), State::done);
    // The whole content is saved even though the listed size was 0.
    QCOMPARE(rig.contents("dest/ZERO1.JPG"), QByteArray("not really empty"));
    QCOMPARE(rig.contents("dest/ZERO2.JPG"), QByteArray());
}

// Two files are listed at the largest qint64 while holding a few bytes. Their sum would overflow,
// so the total stays at the maximum. Both fail verification and are not deleted, while the normal
// file is saved and deleted.
void TestTransfer::oddSizes()
{
    TransferRig rig;
    // Sizes no file has: the sums stay defined and nothing claims success.
    FileSpec huge = spec("HUGE1.JPG", "tiny");
    // Adding this size twice plus 4 would overflow a qint64.
    huge.size = std::numeric_limits<qint64>::max();
    FileSpec huge2 = spec("HUGE2.JPG", "tiny, too");
    huge2.size = std::numeric_limits<qint64>::max();
    const QList files{rig.addFile(huge), rig.addFile(huge2), rig.addFile(spec("OK.JPG", "fine"))};
    QVERIFY(rig.bind());
    QVERIFY(rig.run(rig.itemsFor(files), rig.options(true)));

    // The total stays at the largest qint64 instead of wrapping around to a negative value.
    QCOMPARE(rig.engine->totalBytes(), std::numeric_limits<qint64>::max());
    QCOMPARE(rig.engine->jobs().at(0)->errorMessage(), UnverifiedText);
    QCOMPARE(rig.engine->jobs().at(1)->errorMessage(), UnverifiedText);
    QCOMPARE(rig.engine->jobs().at(2)->state(), State::deletedFromDevice);
    // Only OK.JPG's 4 bytes count; unverified files add nothing.
    QCOMPARE(rig.engine->transferredBytes(), 4);
    // 4 divided by the largest qint64, a tiny positive value.
    QCOMPARE(rig.engine->progress(), 4.0 / double(std::numeric_limits<qint64>::max()));
    // Only the verified file is deleted from the device.
    QCOMPARE(rig.camera->deletedFiles(), (ic::CameraItemList{files[2]}));
}

// A device lists a file of 4 GiB or more at 0xFFFFFFFF; read whole, it
// counts with the bytes saved, in the job, the run's total and its progress.
void TestTransfer::unknownLargeSizeCountsTheBytesSaved()
{
    // A 5000-byte file listed at 0xFFFFFFFF is saved, verified and deleted. Its job, the run's
    // total and the transferred count all use the 5000 bytes actually saved, so total and
    // transferred are both 5000 + 4 = 5004 and progress is exactly 1.0.
    TransferRig rig;
    FileSpec large = spec("LONG.MOV", QByteArray(5000, 'v'));
    // The listed size differs from the 5000 bytes the device sends.
    large.size = 0xFFFFFFFF;
    const QList files{rig.addFile(large), rig.addFile(spec("OK.JPG", "fine"))};
    QVERIFY(rig.bind());
    JobNotifications notifications(*rig.engine);
    QVERIFY(rig.run(rig.itemsFor(files), rig.options(true)));

    // The saved file passes verification despite the listed size.
    QCOMPARE(rig.engine->jobs().at(0)->state(), State::deletedFromDevice);
    QCOMPARE(rig.engine->jobs().at(0)->bytesTransferred(), 5000);
    QCOMPARE(notifications.of(0).bytes, 1);
    // The total is 5004, not 0xFFFFFFFF + 4.
    QCOMPARE(rig.engine->totalBytes(), 5004);
    QCOMPARE(rig.engine->transferredBytes(), 5004);
    // Progress reaches exactly 1.0 because total and transferred hold the same number.
    QCOMPARE(rig.engine->progress(), 1.0);
    QCOMPARE(rig.contents("dest/LONG.MOV"), QByteArray(5000, 'v'));
}

// With a regular file standing at the destination path, every job fails with a message starting
// "Cannot write to", the blocking file keeps its content, and no delete is requested.
void TestTransfer::unwritableDestination()
{
    TransferRig rig;
    // A file stands where the destination folder should be.
    const QString blocked = QDir(rig.root.path()).filePath("blocked");
    // The blocking file is created before bind, so the destination cannot be made as a folder.
    QVERIFY(writeFile(blocked, "not a folder"));
    const QList files{rig.addFile(spec("W1.JPG", "one")), rig.addFile(spec("W2.JPG", "two"))};
    QVERIFY(rig.bind());
    TransferOptions options = rig.options(true);
    // The destination and a custom subfolder below it both lie under the blocking file.
    options.destinationURL = blocked;
    options.folderMode = FolderMode::customSubfolder;
    options.customSubfolderName = QStringLiteral("Trip");
    QVERIFY(rig.run(rig.itemsFor(files), options));

    for (const auto &job : rig.engine->jobs()) {
        QCOMPARE(job->state(), State::failed);
        QVERIFY2(job->errorMessage().value_or(QString()).startsWith("Cannot write to"),
                 qPrintable(job->errorMessage().value_or("<none>")));
    }
    // The blocking file is neither replaced nor changed.
    QCOMPARE(rig.contents("blocked"), QByteArray("not a folder"));
    // Failed saves never lead to deletion from the device.
    QCOMPARE(rig.camera->deleteRequests(), 0);
}

// In year/month mode a dated file goes into a year folder and a two-digit month folder (March 2024
// gives 2024/03); a file without a date stays directly in the destination. The download is asked
// for with that folder, the file's own name and overwrite set.
void TestTransfer::savesIntoDateFolders()
{
    TransferRig rig;
    FileSpec dated = spec("DATED.JPG", "dated");
    dated.creationDate = QDateTime(QDate(2024, 3, 5), QTime(12, 0));
    const QList files{rig.addFile(dated), rig.addFile(spec("UNDATED.JPG", "undated"))};
    QVERIFY(rig.bind());
    TransferOptions options = rig.options();
    // Year/month mode needs a creation date; UNDATED.JPG has none.
    options.folderMode = FolderMode::yearMonth;
    QVERIFY(rig.run(rig.itemsFor(files), options));
    // The listing is sorted, so it is compared as a sorted list.
    QCOMPARE(rig.filesOnDisk(), (QStringList{"dest/2024/03/DATED.JPG", "dest/UNDATED.JPG"}));
    // The engine gives the device the dated folder itself as the download folder.
    QCOMPARE(files[0]->lastDownloadOptions().downloadsDirectory, rig.destination + "/2024/03");
    QCOMPARE(files[0]->lastDownloadOptions().saveAsFilename, QStringLiteral("DATED.JPG"));
    // Overwrite is requested; identicalReimportReplaces shows what that means for a file already
    // there.
    QVERIFY(files[0]->lastDownloadOptions().overwrite);
}

void TestTransfer::lockedDeviceWarning_data()
{
    QTest::addColumn<bool>("deleteAfter");
    QTest::newRow("deleting") << true;
    QTest::newRow("keeping") << false;
}

// The device starts locked and is unlocked once the first file is through, which shows the lock is
// checked per file. When deleting, the first file is saved but not deleted, gets LockedText and
// raises the device warning, while the second is deleted. When keeping, the lock is never checked
// and no warning appears.
void TestTransfer::lockedDeviceWarning()
{
    QFETCH(bool, deleteAfter);
    TransferRig rig;
    DiagnosticCapture diagnostics;
    const QList files{rig.addFile(spec("L1.JPG", "one")), rig.addFile(spec("L2.JPG", "two"))};
    QVERIFY(rig.bind());
    // Set before start, so the first file meets a locked device.
    rig.camera->setLocked(true);

    auto task = rig.engine->start(rig.itemsFor(files), rig.options(deleteAfter));
    // Unlocked once the first file is through: the lock is checked per file.
    const auto first = rig.engine->jobs().at(0);
    // When deleting, the first job's locked message triggers the unlock.
    connect(first.get(), &TransferJob::errorMessageChanged, this, [&] { rig.camera->setLocked(false); });
    // When keeping, the first job gets no message, so the unlock happens when it reaches done.
    connect(first.get(), &TransferJob::stateChanged, this, [&] {
        if (!deleteAfter && first->state() == State::done)
            rig.camera->setLocked(false);
    });
    QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 30000);

    const auto &jobs = rig.engine->jobs();
    QCOMPARE(jobs[0]->state(), State::done);
    if (deleteAfter) {
        // The run-level warning stays set after the run ends.
        QCOMPARE(rig.engine->deviceWarning(), LockedWarning);
        QCOMPARE(jobs[0]->errorMessage(), LockedText);
        QCOMPARE(jobs[1]->state(), State::deletedFromDevice);
        QCOMPARE(diagnostics.lines(), (QStringList{Requesting + "L2.JPG", completionLine(true, false)}));
        QCOMPARE(rig.camera->deletedFiles(), (ic::CameraItemList{files[1]}));
    } else {
        // Keeping runs never check the lock, so no warning.
        QCOMPARE(rig.engine->deviceWarning(), std::nullopt);
        QCOMPARE(jobs[0]->errorMessage(), std::nullopt);
        QCOMPARE(jobs[1]->state(), State::done);
        QCOMPARE(rig.camera->deleteRequests(), 0);
    }

    // Only the next run clears the warning.
    QVERIFY(rig.run({rig.itemFor(files[0])}, rig.options(true)));
    // Only the start of the next run clears the warning; this run then deletes the file normally.
    QCOMPARE(rig.engine->deviceWarning(), std::nullopt);
    QCOMPARE(rig.engine->jobs().at(0)->state(), State::deletedFromDevice);
}

// Each row gives the simulated device's answer to a delete request, a setup keyword, the expected
// final state and job message, the diagnostic lines and whether the item leaves the library's
// list.
void TestTransfer::deleteOutcome_data()
{
    QTest::addColumn<DeleteOutcome>("outcome");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<State>("state");
    // A null QString in this column means the job ends with no message.
    QTest::addColumn<QString>("message"); // null: none
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("leavesCatalogue");

    // The request line for the default file name.
    const QString req = Requesting + "IMG_0001.JPG";
    // A confirmed delete: the job ends deletedFromDevice and the item leaves the catalogue.
    QTest::newRow("confirmed") << DeleteOutcome::Confirm << "" << State::deletedFromDevice << QString()
                               << QStringList{req, completionLine(true, false)} << true;
    // A file without a name is requested with "?" in place of its name.
    QTest::newRow("confirmed, nameless file") << DeleteOutcome::Confirm << "nameless" << State::deletedFromDevice
                                              << QString() << QStringList{Requesting + "?", completionLine(true, false)}
                                              << true;
    // The library is unbound when the job reaches done, so the delete still succeeds but no
    // catalogue changes.
    QTest::newRow("confirmed, library unbound") << DeleteOutcome::Confirm << "unbind library"
                                                << State::deletedFromDevice << QString()
                                                << QStringList{req, completionLine(true, false)} << false;
    // With no device set, or with the device locked, no delete is requested, so no lines are
    // written and the job stays done with a message.
    QTest::newRow("no device") << DeleteOutcome::Confirm << "no device" << State::done << NoDeviceText << QStringList{}
                               << false;
    QTest::newRow("locked") << DeleteOutcome::Confirm << "locked" << State::done << LockedText << QStringList{}
                            << false;
    // A rejected request writes only the rejection line, with no completion line.
    QTest::newRow("refused") << DeleteOutcome::Refuse << "" << State::done << DeleteFailedText
                             << QStringList{req, Rejected} << false;
    // A delete that fails writes the device's reasons and then the completion line with
    // failed=true.
    QTest::newRow("failed") << DeleteOutcome::Fail << "" << State::done << DeleteFailedText
                            << QStringList{req, "[Zelk DELETE] deleteFailed reasons: [\"ICReturnCodeFileProtected\"]",
                                           completionLine(false, true)}
                            << false;
    // A completion that carries an error writes only the error line after the request.
    QTest::newRow("error") << DeleteOutcome::Error << "" << State::done << DeleteFailedText
                           << QStringList{req, "[Zelk DELETE] completion error: The device could not delete the file."}
                           << false;
    // Reported as both deleted and failed, the delete counts as failed.
    QTest::newRow("deleted and failed") << DeleteOutcome::Both << "" << State::done << DeleteFailedText
                                        << QStringList{req, completionLine(true, true)} << false;
    // A completion about another object, or one with an empty result, counts as failed, since the
    // file is reported neither deleted nor failed.
    QTest::newRow("another object") << DeleteOutcome::OtherObject << "" << State::done << DeleteFailedText
                                    << QStringList{req, completionLine(false, false)} << false;
    QTest::newRow("empty result") << DeleteOutcome::EmptyResult << "" << State::done << DeleteFailedText
                                  << QStringList{req, completionLine(false, false)} << false;
    // A device that never answers: only the request line, and the job fails the delete after the
    // shortened timeout.
    QTest::newRow("never answered") << DeleteOutcome::Never << "short wait" << State::done << DeleteFailedText
                                    << QStringList{req} << false;
}

// Runs one file with deletion on and checks the job's final state, message and signal counts, the
// diagnostic lines, that the saved bytes count whatever the delete outcome, and whether the item
// leaves the library's list.
void TestTransfer::deleteOutcome()
{
    QFETCH(DeleteOutcome, outcome);
    QFETCH(QString, setup);
    QFETCH(State, state);
    QFETCH(QString, message);
    QFETCH(QStringList, lines);
    QFETCH(bool, leavesCatalogue);

    TransferRig rig;
    DiagnosticCapture diagnostics;
    FileSpec s = spec("IMG_0001.JPG", "photo bytes");
    // The "nameless" row drops the file's name from the spec, so the device lists the file without
    // one.
    if (setup == "nameless")
        s.name.reset();
    auto file = rig.addFile(s);
    QVERIFY(rig.bind());
    const MediaItem item = rig.itemFor(file);
    rig.camera->setDeleteOutcome(outcome);
    // Dropping the device before start makes the delete step find no device.
    if (setup == "no device")
        rig.engine->setDevice({});
    if (setup == "locked")
        rig.camera->setLocked(true);
    // A 150 ms delete timeout keeps the never-answered row short.
    if (setup == "short wait")
        rig.engine->setDeleteTimeout(std::chrono::milliseconds(150));

    // Spies are attached before start, so every library change made by the run is counted.
    QSignalSpy items(rig.library.get(), &MediaLibrary::itemsChanged);
    QSignalSpy thumbnails(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    JobNotifications notes(*rig.engine);
    auto task = rig.engine->start({item}, rig.options(true));
    const auto job = rig.engine->jobs().at(0);
    // Unbinding at done happens after the save and before the delete result arrives.
    if (setup == "unbind library") {
        connect(job.get(), &TransferJob::stateChanged, this, [&] {
            if (job->state() == State::done)
                rig.engine->setLibrary({});
        });
    }
    QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 30000);

    QCOMPARE(job->state(), state);
    // A null message in the data means no message at all.
    QCOMPARE(job->errorMessage(), message.isNull() ? std::nullopt : std::optional<QString>(message));
    QCOMPARE(diagnostics.lines(), lines);
    // The file counts as transferred whether or not it could be deleted.
    QCOMPARE(job->bytesTransferred(), item.sizeBytes);
    QCOMPARE(rig.engine->transferredBytes(), item.sizeBytes);
    // A confirmed deletion adds one more state write, to deletedFromDevice.
    QCOMPARE(notes.of(0).state, state == State::deletedFromDevice ? 3 : 2);
    QCOMPARE(notes.of(0).message, message.isNull() ? 0 : 1);

    // The item leaves the list at the library's next step, in one change
    // (the item had no thumbnail to drop).
    QCOMPARE(rig.library->rawFiles().contains(item.id), !leavesCatalogue);
    // Waits until the library has run its pending step; only then is the item list updated, in one
    // itemsChanged.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    // One change when the item leaves the list, none when it stays.
    QCOMPARE(items.count(), leavesCatalogue ? 1 : 0);
    QCOMPARE(thumbnails.count(), 0);
    QCOMPARE(rig.library->items().contains(item), !leavesCatalogue);
    QCOMPARE(rig.filesOnDisk().size(), 1);
}

// The device rejects each delete request at once but answers 1500 ms later and deletes anyway.
// Both jobs keep done with DeleteFailedText; the late answers only write completion lines and
// change no job or library state.
void TestTransfer::lateCompletionAfterRejection()
{
    TransferRig rig;
    DiagnosticCapture diagnostics;
    // Refused at once, yet the device answers (and deletes) long after.
    rig.camera->setDeleteOutcome(DeleteOutcome::RefuseThenAnswer, std::chrono::milliseconds(1500));
    // Two files, each meeting the refuse-then-answer behaviour set above.
    const QList files{rig.addFile(spec("R1.JPG", "one")), rig.addFile(spec("R2.JPG", "two"))};
    QVERIFY(rig.bind());
    QVERIFY(rig.run(rig.itemsFor(files), rig.options(true)));

    const auto jobs = rig.engine->jobs();
    // At the end of the run only request and rejection lines exist, in file order.
    QCOMPARE(diagnostics.lines(), (QStringList{Requesting + "R1.JPG", Rejected, Requesting + "R2.JPG", Rejected}));
    // Spies are attached after the run, so they count only what the late answers change.
    QSignalSpy state0(jobs[0].get(), &TransferJob::stateChanged);
    QSignalSpy message0(jobs[0].get(), &TransferJob::errorMessageChanged);
    QSignalSpy items(rig.library.get(), &MediaLibrary::itemsChanged);

    QTRY_COMPARE_WITH_TIMEOUT(diagnostics.lines().size(), 6, 20000);
    QCOMPARE(diagnostics.lines().mid(4), (QStringList{completionLine(true, false), completionLine(true, false)}));
    // The service is idle, so no further answer can arrive after the checks below.
    QVERIFY(rig.service.waitForIdle());
    // The late answers only wrote their lines.
    for (const auto &job : jobs) {
        QCOMPARE(job->state(), State::done);
        QCOMPARE(job->errorMessage(), DeleteFailedText);
    }
    // Neither the job nor the library reacts to the late answers.
    QCOMPARE(state0.count(), 0);
    QCOMPARE(message0.count(), 0);
    QCOMPARE(items.count(), 0);
    QCOMPARE(rig.library->items().size(), 2);
}

// The diagnostic lines must reach the process's standard output. File descriptor 1 is pointed at a
// temporary file for the run and restored afterwards, and the captured text must be exactly the
// three delete lines, each ending in a newline.
void TestTransfer::deleteLinesReachStandardOutput()
{
    TransferRig rig;
    // A failing delete produces the reasons line as well as the request and completion lines.
    rig.camera->setDeleteOutcome(DeleteOutcome::Fail);
    auto file = rig.addFile(spec("OUT.JPG", "out"));
    QVERIFY(rig.bind());

    // The job's warning goes to the log, which the test runner would also
    // print on standard output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^delete failed.*OUT\\.JPG")));
    // Standard output goes to a file for the length of the run.
    QTemporaryFile captured;
    // The temporary file must be open before its handle can take over standard output.
    QVERIFY(captured.open());
    // Flushes stdio's buffer first, so output written earlier is not sent to the capture file.
    std::fflush(stdout);
    // Keeps a copy of the real standard output, used to restore it afterwards.
    const int savedStdout = ::dup(STDOUT_FILENO);
    QVERIFY(savedStdout >= 0);
    // From here, anything written to file descriptor 1, through stdio or directly, goes into the
    // capture file.
    QVERIFY(::dup2(captured.handle(), STDOUT_FILENO) >= 0);
    // Results are only stored here and checked after stdout is restored, because a failing QVERIFY
    // returns at once and would leave output redirected.
    const bool ran = rig.run({rig.itemFor(file)}, rig.options(true));
    // Waits for idle so lines written late still land in the capture file.
    const bool idle = rig.service.waitForIdle();
    // Pushes any buffered stdio output into the capture file before the descriptor is switched
    // back.
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    // Checked only now that standard output is restored.
    QVERIFY(ran);
    QVERIFY(idle);

    // Rewinds the capture file, which was written through the shared descriptor, before reading it
    // back.
    captured.seek(0);
    QCOMPARE(QString::fromUtf8(captured.readAll()),
             Requesting + "OUT.JPG\n"
                 + "[Zelk DELETE] deleteFailed reasons: [\"ICReturnCodeFileProtected\"]\n"
                 + completionLine(false, true) + "\n");
}

// A 300 KiB download that stops halfway must leave an older file of the same name as it was, with
// no temporary file beside it and no delete request.
void TestTransfer::failedDownloadKeepsExistingFile()
{
    TransferRig rig;
    // The older file is written before the run, under the same name the device file has.
    QVERIFY(writeFile(rig.destination + "/IMG_0001.JPG", "the only copy of an older photo"));
    // Content large enough that the failure happens partway through the file.
    FileSpec broken = spec("IMG_0001.JPG", QByteArray(300 * 1024, 'n'));
    broken.failHalfway = true;
    auto file = rig.addFile(broken);
    QVERIFY(rig.bind());
    // Deletion is on, so the test also shows that a failed download is never deleted from the
    // device.
    QVERIFY(rig.run({rig.itemFor(file)}, rig.options(true)));

    QCOMPARE(rig.engine->jobs().at(0)->state(), State::failed);
    QCOMPARE(rig.engine->jobs().at(0)->errorMessage(), QStringLiteral("The device stopped sending the file."));
    // Only the older file is left; the partial download was removed.
    QCOMPARE(rig.filesOnDisk(), QStringList{"dest/IMG_0001.JPG"}); // no temporary file left
    QCOMPARE(rig.contents("dest/IMG_0001.JPG"), QByteArray("the only copy of an older photo"));
    // Nothing was deleted and no bytes were counted for the failed job.
    QCOMPARE(rig.camera->deleteRequests(), 0);
    QCOMPARE(rig.engine->transferredBytes(), 0);
}

// Runs the same-name test once keeping and once deleting the originals.
void TestTransfer::sameNamedItems_data()
{
    QTest::addColumn<bool>("deleteAfter");
    QTest::newRow("keeping") << false;
    QTest::newRow("deleting") << true;
}

// Two device files share a name but differ in content. The second is saved as IMG_0001_1.JPG. When
// deleting, the destination is captured at each delete request, which shows each original leaves
// the device only after its own copy is on disk.
void TestTransfer::sameNamedItems()
{
    QFETCH(bool, deleteAfter);
    TransferRig rig;
    // At each delete request, what the destination holds.
    QList<QStringList> onDiskAtDelete;
    // The sink is called with every diagnostic line; only request lines take a snapshot of the
    // destination.
    TransferEngine::setDiagnosticSink([&](const QString &line) {
        if (line.startsWith(Requesting))
            onDiskAtDelete.append(rig.filesOnDisk());
    });
    // Resets the static sink when the test returns, so later tests do not call a lambda that
    // refers to this test's locals.
    const auto restoreSink = qScopeGuard([] { TransferEngine::setDiagnosticSink({}); });

    const QList files{rig.addFile(spec("IMG_0001.JPG", "first photo")),
                      rig.addFile(spec("IMG_0001.JPG", "second, different photo"))};
    QVERIFY(rig.bind());
    // The library lists both files despite the shared name.
    QCOMPARE(rig.library->items().size(), 2);
    QVERIFY(rig.run(rig.itemsFor(files), rig.options(deleteAfter)));

    const State expected = deleteAfter ? State::deletedFromDevice : State::done;
    for (const auto &job : rig.engine->jobs())
        QCOMPARE(job->state(), expected);
    // The second copy gets _1 before the extension, and the first keeps its plain name.
    QCOMPARE(rig.filesOnDisk(), (QStringList{"dest/IMG_0001.JPG", "dest/IMG_0001_1.JPG"}));
    QCOMPARE(rig.contents("dest/IMG_0001.JPG"), QByteArray("first photo"));
    QCOMPARE(rig.contents("dest/IMG_0001_1.JPG"), QByteArray("second, different photo"));
    if (deleteAfter) {
        // Each original left the device only once its copy was in place.
        QCOMPARE(onDiskAtDelete, (QList<QStringList>{{"dest/IMG_0001.JPG"},
                                                      {"dest/IMG_0001.JPG", "dest/IMG_0001_1.JPG"}}));
        QCOMPARE(rig.camera->deletedFiles(), (ic::CameraItemList{files[0], files[1]}));
        // Deleted items leave the library's list only at its next step, so the check waits for it.
        QTRY_VERIFY(rig.library->items().isEmpty()); // at the library's next step
    } else {
        QVERIFY(onDiskAtDelete.isEmpty());
        QCOMPARE(rig.camera->deleteRequests(), 0);
    }
}

// Running the same file twice into the same destination leaves one file with the same bytes: the
// second run replaces it instead of adding an IMG_0001_1.JPG.
void TestTransfer::identicalReimportReplaces()
{
    TransferRig rig;
    auto file = rig.addFile(spec("IMG_0001.JPG", "same bytes"));
    QVERIFY(rig.bind());
    for (int run = 0; run < 2; ++run) {
        QVERIFY(rig.run({rig.itemFor(file)}, rig.options()));
        QCOMPARE(rig.engine->jobs().at(0)->state(), State::done);
        // Checked after each run, so a stray copy from the second run would show.
        QCOMPARE(rig.filesOnDisk(), QStringList{"dest/IMG_0001.JPG"});
        QCOMPARE(rig.contents("dest/IMG_0001.JPG"), QByteArray("same bytes"));
    }
}

// Device names with path separators, dot-dots, empty text or no name at all, together with a
// custom subfolder "../up", must all save inside the destination. Slashes become underscores, so
// "../x" is saved as ".._x", "a/b" as "a_b" and the subfolder as ".._up", while "..", "" and a
// missing name become ohne_namen, numbered in run order.
void TestTransfer::hostileNamesStayInside()
{
    TransferRig rig;
    // An empty name first, then removed entirely, so the file has no name.
    FileSpec nameless = spec("", "nameless");
    nameless.name.reset();
    // Items in order: "../x", "a/b", "..", "", and no name.
    const QList files{rig.addFile(spec("../x", "dot-dot-x")), rig.addFile(spec("a/b", "a-slash-b")),
                      rig.addFile(spec("..", "dot-dot")), rig.addFile(spec("", "empty name")), rig.addFile(nameless)};
    QVERIFY(rig.bind());
    const QList<MediaItem> items = rig.itemsFor(files);
    // The catalogue keeps the device's own text.
    QCOMPARE(items[0].filename, QStringLiteral("../x"));
    // The catalogue keeps the device's text unchanged; only the saved name is rewritten.
    QCOMPARE(items[1].filename, QStringLiteral("a/b"));
    // An item without a name gets ohne_namen as its filename in the catalogue.
    QCOMPARE(items[4].filename, QStringLiteral("ohne_namen"));

    // Deletion is on, so every file must be saved and verified under its rewritten name.
    TransferOptions options = rig.options(true);
    options.folderMode = FolderMode::customSubfolder;
    // The subfolder name is rewritten too and does not climb out of the destination.
    options.customSubfolderName = QStringLiteral("../up");
    QVERIFY(rig.run(items, options));

    for (const auto &job : rig.engine->jobs())
        QCOMPARE(job->state(), State::deletedFromDevice);
    // "..", "" and no name each map to ohne_namen, so they get ohne_namen, ohne_namen_1 and
    // ohne_namen_2 in run order; the nameless file is the third, which is why its bytes are in
    // ohne_namen_2.
    QCOMPARE(rig.filesOnDisk(), (QStringList{"dest/.._up/.._x", "dest/.._up/a_b", "dest/.._up/ohne_namen",
                                             "dest/.._up/ohne_namen_1", "dest/.._up/ohne_namen_2"}));
    QCOMPARE(rig.contents("dest/.._up/.._x"), QByteArray("dot-dot-x"));
    QCOMPARE(rig.contents("dest/.._up/ohne_namen_2"), QByteArray("nameless"));
}

// Four rows: keeping or deleting, and whether the destination already holds a file with the same
// name and the same short content.
void TestTransfer::unverifiedFileIsNotDeleted_data()
{
    QTest::addColumn<bool>("deleteAfter");
    // A file written before the run with the same name and bytes the device sends.
    QTest::addColumn<bool>("sameFileThere"); // the destination holds these bytes already
    QTest::newRow("keeping") << false << false;
    QTest::newRow("deleting") << true << false;
    QTest::newRow("keeping, the same file there") << false << true;
    QTest::newRow("deleting, the same file there") << true << true;
}

// A copy that fails its check is removed when it is the download's own (the
// device still holds the original), so the next run saves the right bytes
// under the right name; a file that stood there already is never touched.
void TestTransfer::unverifiedFileIsNotDeleted()
{
    // The device lists 4096 bytes but sends 5, so verification fails. The job fails with
    // UnverifiedText, counts no bytes and requests no delete, while device and library keep the
    // file. A copy the run itself wrote is removed; a file that was there before keeps its content
    // and modification time.
    QFETCH(bool, deleteAfter);
    QFETCH(bool, sameFileThere);
    TransferRig rig;
    // The device announces more bytes than it sends.
    FileSpec truncated = spec("IMG_0009.JPG", "short");
    // The listed size is larger than the 5 bytes actually sent.
    truncated.size = 4096;
    auto file = rig.addFile(truncated);
    const QString existing = rig.destination + "/IMG_0009.JPG";
    // When written, the existing file's bytes equal what the device sends.
    if (sameFileThere)
        QVERIFY(writeFile(existing, "short"));
    // When no file exists, the stamp is an invalid QDateTime and is never compared.
    const QDateTime stamp = QFileInfo(existing).lastModified();
    QVERIFY(rig.bind());
    JobNotifications notes(*rig.engine);
    QVERIFY(rig.run({rig.itemFor(file)}, rig.options(deleteAfter)));

    const auto job = rig.engine->jobs().at(0);
    QCOMPARE(job->state(), State::failed);
    QCOMPARE(job->errorMessage(), UnverifiedText);
    // Two state writes; with no delete there is no third.
    QCOMPARE(notes.of(0).state, 2);
    QCOMPARE(job->bytesTransferred(), 0);
    QCOMPARE(rig.engine->transferredBytes(), 0);
    // Nothing is deleted and both catalogues still hold the file, so a later run can try again.
    QCOMPARE(rig.camera->deleteRequests(), 0);
    QCOMPARE(rig.camera->catalogue().size(), size_t(1));
    QCOMPARE(rig.library->items().size(), 1);
    // The existing file is left untouched, including its modification time.
    if (sameFileThere) {
        QCOMPARE(rig.filesOnDisk(), QStringList{"dest/IMG_0009.JPG"});
        QCOMPARE(rig.contents("dest/IMG_0009.JPG"), QByteArray("short"));
        QCOMPARE(QFileInfo(existing).lastModified(), stamp);
    } else {
        QCOMPARE(rig.filesOnDisk(), QStringList{});
    }
}

// While a run is going, a second start returns an already finished task and changes nothing: the
// jobs stay those of the first run and jobsChanged and totalBytesChanged do not fire again. Once
// the first run ends, a new run starts normally.
void TestTransfer::secondRunIsRefusedWhileOneRuns()
{
    TransferRig rig;
    FileSpec slow = spec("A.JPG", "alpha");
    // The 300 ms download delay keeps the first run going while the second start is tried.
    slow.downloadDelay = std::chrono::milliseconds(300);
    const QList files{rig.addFile(slow), rig.addFile(spec("B.JPG", "bravo"))};
    QVERIFY(rig.bind());
    auto &engine = *rig.engine;
    QList<bool> running;
    connect(&engine, &TransferEngine::isRunningChanged, this, [&] { running.append(engine.isRunning()); });
    QSignalSpy jobsChanged(&engine, &TransferEngine::jobsChanged);
    QSignalSpy total(&engine, &TransferEngine::totalBytesChanged);

    // Not ready straight after start, since A's download is still waiting.
    auto first = engine.start({rig.itemFor(files[0])}, rig.options(true));
    QVERIFY(!first.isReady());
    const auto firstJobs = engine.jobs();
    // Asked while the first run is going; it returns finished and never downloads B.
    auto second = engine.start({rig.itemFor(files[1])}, rig.options(false));
    QVERIFY(second.isReady());
    // The job list is the same list of job objects as before the second call.
    QCOMPARE(engine.jobs(), firstJobs);
    QCOMPARE(jobsChanged.count(), 1);
    QCOMPARE(total.count(), 1);
    QVERIFY(engine.isRunning());

    // Waits up to 30 seconds for the first run to finish.
    QTRY_VERIFY_WITH_TIMEOUT(first.isReady(), 30000);
    QVERIFY(rig.service.waitForIdle());
    QCOMPARE(running, (QList<bool>{true, false}));
    QCOMPARE(engine.jobs().size(), 1);
    QCOMPARE(engine.jobs().at(0)->state(), State::deletedFromDevice);
    QCOMPARE(files[1]->downloadRequests(), 0);
    QCOMPARE(rig.filesOnDisk(), QStringList{"dest/A.JPG"});

    // Once the run has ended, the next one starts.
    QVERIFY(rig.run({rig.itemFor(files[1])}, rig.options(false)));
    // The new run's single job is B, kept on the device, so it ends done.
    QCOMPARE(engine.jobs().at(0)->state(), State::done);
    // The second run adds one more true, false pair to the recorded isRunning values.
    QCOMPARE(running, (QList<bool>{true, false, true, false}));
}

// Files a run killed mid-write left under temporary names (where the file
// system has no unnamed files) are gone once the next run into that
// destination has started; what is not such a file stays.
void TestTransfer::runClearsWhatAStoppedRunLeft()
{
    // Leftover part files are planted before the run: two of the run's own kind inside the
    // destination and a dated subfolder, one whose name does not match their form, and one outside
    // the destination. Only the first two are gone after the run starts.
    TransferRig rig;
    auto file = rig.addFile(spec("IMG_0001.JPG", "photo"));
    // The dated subfolder exists before the run, so a leftover can be placed inside it.
    QVERIFY(QDir(rig.destination).mkpath("2024/03"));
    // A leftover directly in the destination, of the kind the run removes.
    QVERIFY(writeFile(rig.destination + "/.zelk-Ab12Cd.part", "partial"));
    QVERIFY(writeFile(rig.destination + "/2024/03/.zelk-xY34zW.part", "partial"));
    // Same prefix and suffix but a different middle part; it is kept.
    QVERIFY(writeFile(rig.destination + "/.zelk-notours.part", "a device's file"));
    // Placed in the rig root, outside the destination; it is kept.
    QVERIFY(writeFile(rig.root.path() + "/.zelk-outsde.part", "outside the destination"));
    QVERIFY(rig.bind());
    QVERIFY(rig.run({rig.itemFor(file)}, rig.options(true)));

    QCOMPARE(rig.engine->jobs().at(0)->state(), State::deletedFromDevice);
    // The listing is relative to the rig root, so the kept outside file appears without the
    // "dest/" prefix.
    QCOMPARE(rig.filesOnDisk(),
             (QStringList{".zelk-outsde.part", "dest/.zelk-notours.part", "dest/IMG_0001.JPG"}));
}

// Rows vary deletion, dated folders and whether flushing fails, with the expected final state and
// the ordered log of flush and delete lines. Keeping runs never flush.
void TestTransfer::folderFlushedBeforeDelete_data()
{
    QTest::addColumn<bool>("deleteAfter");
    QTest::addColumn<bool>("dated"); // saved into year/month folders made for them
    QTest::addColumn<bool>("flushFails");
    QTest::addColumn<State>("state");
    QTest::addColumn<QStringList>("log");

    const QString flush = QStringLiteral("flush dest");
    // A dated run flushes the month folder, then the year folder, then the destination, from the
    // file upward.
    const QStringList flushDated{"flush dest/2024/03", "flush dest/2024", flush};
    // Keeping runs flush nothing, whether flushing would fail or not, and end done.
    QTest::newRow("keeping") << false << false << false << State::done << QStringList{};
    QTest::newRow("keeping, flush would fail") << false << false << true << State::done << QStringList{};
    QTest::newRow("keeping, dated") << false << true << false << State::done << QStringList{};
    // Without dated folders, the destination is flushed before each file's delete request.
    QTest::newRow("deleting") << true << false << false << State::deletedFromDevice
                              << QStringList{flush, Requesting + "A.JPG", completionLine(true, false),
                                             flush, Requesting + "B.JPG", completionLine(true, false)};
    // The folders above are flushed once in a run; each file's own folder every time.
    QTest::newRow("deleting, dated") << true << true << false << State::deletedFromDevice
                                     << flushDated + QStringList{Requesting + "A.JPG", completionLine(true, false)}
            + QStringList{"flush dest/2024/03", Requesting + "B.JPG", completionLine(true, false)};
    // A failed flush stops the file before its delete request: each file's folder is flushed once,
    // no request lines follow and both jobs fail.
    QTest::newRow("deleting, flush fails") << true << false << true << State::failed << QStringList{flush, flush};
    // In a dated run the failure comes at the first flush, the month folder, so the parent folders
    // are never reached.
    QTest::newRow("deleting, dated, flush fails")
        << true << true << true << State::failed << QStringList{"flush dest/2024/03", "flush dest/2024/03"};
}

// A rename is durable only once its folder is flushed, and a new folder only
// once its parent is: that has to happen before an original leaves the
// device, and only then.
void TestTransfer::folderFlushedBeforeDelete()
{
    // Folder flushes and diagnostic lines go into one ordered list, so the test sees each flush in
    // relation to the delete requests. A failed flush fails the job with UnverifiedText, counts no
    // bytes and requests no delete, yet the saved copies stay on disk.
    QFETCH(bool, deleteAfter);
    QFETCH(bool, dated);
    QFETCH(bool, flushFails);
    QFETCH(State, state);
    QFETCH(QStringList, log);

    TransferRig rig;
    // The mutex and list are held by shared pointers, so both callbacks own them and they stay
    // alive however long the engine keeps the callbacks.
    const auto mutex = std::make_shared<QMutex>();
    // One list takes both diagnostic lines and flush lines, so their relative order is kept.
    const auto events = std::make_shared<QStringList>();
    // The static sink is replaced for this test and reset by the scope guard below.
    TransferEngine::setDiagnosticSink([mutex, events](const QString &line) {
        QMutexLocker lock(mutex.get());
        events->append(line);
    });
    // Resets the static sink on return, so later tests do not write into this test's list.
    const auto restoreSink = qScopeGuard([] { TransferEngine::setDiagnosticSink({}); });
    const QDir root(rig.root.path());
    // Every folder flush is logged relative to the rig root, then either fails with EIO or calls
    // the real ic::syncFolder.
    rig.engine->setFolderSync([mutex, events, root, flushFails](const QString &folder) -> std::optional<ic::Error> {
        {
            QMutexLocker lock(mutex.get());
            events->append("flush " + root.relativeFilePath(folder));
        }
        // The injected EIO error stands for a failed flush; the engine must then not delete the
        // original.
        if (flushFails)
            return ic::Error{EIO, QStringLiteral("Input/output error")};
        // Otherwise the folder really is flushed.
        return ic::syncFolder(folder);
    });

    // A is 5 bytes, B 4; both are saved in every row.
    FileSpec a = spec("A.JPG", "alpha");
    FileSpec b = spec("B.JPG", "beta");
    TransferOptions options = rig.options(deleteAfter);
    if (dated) {
        // Both files are dated March 2024 so they share the 2024/03 folder; the year and month
        // folders are created by the run.
        a.creationDate = b.creationDate = QDateTime(QDate(2024, 3, 5), QTime(12, 0));
        options.folderMode = FolderMode::yearMonth;
    }
    // The folder both files are expected in, relative to the rig root.
    const QString saved = dated ? "dest/2024/03/" : "dest/";
    const QList files{rig.addFile(a), rig.addFile(b)};
    QVERIFY(rig.bind());
    JobNotifications notes(*rig.engine);
    QVERIFY(rig.run(rig.itemsFor(files), options));

    {
        QMutexLocker lock(mutex.get());
        // Compared under the lock, since the callbacks append under the same mutex.
        QCOMPARE(*events, log);
    }
    for (int i = 0; i < 2; ++i) {
        const auto job = rig.engine->jobs().at(i);
        QCOMPARE(job->state(), state);
        // A deleted job has one more state write than a done or failed one.
        QCOMPARE(notes.of(i).state, state == State::deletedFromDevice ? 3 : 2);
        if (state == State::failed) {
            QCOMPARE(job->errorMessage(), UnverifiedText);
            QCOMPARE(job->bytesTransferred(), 0);
        } else {
            QCOMPARE(job->errorMessage(), std::nullopt);
        }
    }
    // Two delete requests only when both flushes succeeded and deletion was on.
    QCOMPARE(rig.camera->deleteRequests(), state == State::deletedFromDevice ? 2 : 0);
    // Waits for the library's step, so removals are reflected before the list size is checked.
    QTRY_VERIFY(CatalogueRig::noFlushTask()); // the removals' step has run
    QCOMPARE(rig.library->items().size(), state == State::deletedFromDevice ? 0 : 2);
    // A copy whose folder could not be flushed is still kept.
    QCOMPARE(rig.filesOnDisk(), (QStringList{saved + "A.JPG", saved + "B.JPG"}));
    // B's copy holds its full content in every row.
    QCOMPARE(rig.contents(saved + "B.JPG"), QByteArray("beta"));
}

// Generates a main() that runs the fixture with a QCoreApplication; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestTransfer)
#include "tst_transfer.moc"
