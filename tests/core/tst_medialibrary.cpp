/*
 * Tests MediaLibrary, which turns the files a camera reports into a list of MediaItem records.
 * Each added file is counted at once in totalDiscovered, held pending and published to items by a
 * delayed flush, so many reports become one itemsChanged. Removals drop the file and thumbnail
 * state right away and reach items at the next flush step. beginLoading and setDevice reset or
 * rebind the catalogue, NotificationLog records which notifications fire in which order, and
 * cleanup requires that no flush task outlives a test.
 */
#include "catalogue_fixture.h"

#include "core/MediaLibrary.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <cmath>
#include <limits>

using ic::sim::FileSpec;

namespace {

// A UTC instant from milliseconds since the epoch, so that ids and dates do not depend on the
// local zone.
QDateTime utcMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// Size defaults to 10 and type to public.jpeg; an absent date or type stays unset on the spec.
FileSpec fileSpec(std::optional<QString> name, qint64 size = 10, std::optional<QDateTime> date = {},
              std::optional<QString> uti = QStringLiteral("public.jpeg"))
{
    FileSpec result;
    result.name = std::move(name);
    result.size = size;
    result.creationDate = std::move(date);
    result.uti = std::move(uti);
    return result;
}

QStringList ids(const QList<MediaItem> &items)
{
    QStringList result;
    for (const MediaItem &item : items)
        result << item.id;
    return result;
}

} // namespace

class TestMediaLibrary : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void secondsText_data();
    void secondsText();
    void itemID_data();
    void itemID();
    void builtItem_data();
    void builtItem();
    void creationDateIsKeptAsUtcInstant_data();
    void creationDateIsKeptAsUtcInstant();

    void addsAreCoalescedIntoOneStep();
    void flushNeverComesBeforeItsStep();
    void foldersAndDuplicatesAreSkipped();
    void completeFlushesPendingThenEndsLoading();
    void completeWithoutDeviceStillEndsLoading();
    void beginLoadingResetsInOrder();
    void beginLoadingWithoutDeviceKeepsCatalogue();
    void cancelledFlushFlushesRightAway();
    void removal_data();
    void removal();
    void removalsOfOneStep_data();
    void removalsOfOneStep();
    void removalOfPendingItemIsNeverPublished();
    void removedAndAddedWithinOneStepIsOneItem();
    void removedThenAddedIsCountedAgain();
    void removeItemAsTheEngineDoes();
    void armedFlushAfterLibraryIsGone();
    void earlierCameraNoLongerFeedsTheCatalogue();
    void oddFilesDoNotBreakTheCatalogue();
};

void TestMediaLibrary::cleanup()
{
    // No flush task may outlive a test into the next one.
    QTRY_VERIFY_WITH_TIMEOUT(CatalogueRig::noFlushTask(), 5000);
}

// ---------------------------------------------------------------- id text

void TestMediaLibrary::secondsText_data()
{
    // Each expected text is the shortest decimal that reads back as the same double, always with
    // at least one digit after the point: 1.0 keeps its .0, and 0.1 + 0.2 needs all seventeen
    // significant digits.
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << 0.0 << "0.0";
    // Negative zero prints without a sign and still reads back as equal to the input.
    QTest::newRow("negative zero") << -0.0 << "0.0";
    QTest::newRow("whole") << 1600000000.0 << "1600000000.0";
    QTest::newRow("quarter") << 1700000000.25 << "1700000000.25";
    QTest::newRow("half") << 1700000000.5 << "1700000000.5";
    QTest::newRow("milliseconds") << 1234567890.123 << "1234567890.123";
    QTest::newRow("one day before 1970") << -86400.0 << "-86400.0";
    QTest::newRow("before 1970 fraction") << -0.001 << "-0.001";
    QTest::newRow("tenth") << 0.1 << "0.1";
    QTest::newRow("sum that is not a tenth") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("smallest plain") << 0.0001 << "0.0001";
    QTest::newRow("one") << 1.0 << "1.0";
    QTest::newRow("below 2^53") << 9007199254740991.0 << "9007199254740991.0";
    QTest::newRow("2^52 + half") << 4503599627370495.5 << "4503599627370495.5";
    // 1e15 + 0.125 needs only one decimal to read back as the same double, so the shortest text
    // ends in .1.
    QTest::newRow("1e15 point 1") << 1e15 + 0.125 << "1000000000000000.1";
    QTest::newRow("year 9999") << 253402300799.999 << "253402300799.999";
}

void TestMediaLibrary::secondsText()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    const QString written = MediaLibrary::secondsText(seconds);
    QCOMPARE(written, text);
    // Reads back as the same value.
    QCOMPARE(written.toDouble(), seconds);
}

// An id is the name, size and seconds since the epoch joined by underscores, the seconds written
// as secondsText writes them.
void TestMediaLibrary::itemID_data()
{
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<std::optional<QDateTime>>("date");
    QTest::addColumn<QString>("id");

    using Name = std::optional<QString>;
    using Date = std::optional<QDateTime>;
    QTest::newRow("heic with quarter second")
        << Name("IMG_0001.HEIC") << qint64(2048000) << Date(utcMs(1700000000250)) << "IMG_0001.HEIC_2048000_1700000000.25";
    QTest::newRow("whole second")
        << Name("IMG_0002.MOV") << qint64(73400320) << Date(utcMs(1600000000000)) << "IMG_0002.MOV_73400320_1600000000.0";
    // A missing name becomes ? and a missing date counts as 0.0.
    QTest::newRow("no name, no date") << Name() << qint64(512) << Date() << "?_512_0.0";
    QTest::newRow("before 1970") << Name("OLD.JPG") << qint64(1000) << Date(utcMs(-86400000)) << "OLD.JPG_1000_-86400.0";
    QTest::newRow("no date") << Name("IMG_7.JPG") << qint64(10) << Date() << "IMG_7.JPG_10_0.0";
    QTest::newRow("no name, half second") << Name() << qint64(10) << Date(utcMs(1700000000500)) << "?_10_1700000000.5";
    // An epoch date gives the same id as no date at all, so the two cannot be told apart by id.
    QTest::newRow("epoch equals no date") << Name("A.JPG") << qint64(1) << Date(utcMs(0)) << "A.JPG_1_0.0";
    // 23:13:20.001 on 14 November 2023 in that zone is 22:13:20.001 UTC, which is 1700000000.001
    // seconds; the id uses the instant, not the wall-clock digits.
    QTest::newRow("local time zone") << Name("B.JPG") << qint64(1)
                                     << Date(QDateTime(QDate(2023, 11, 14), QTime(23, 13, 20, 1), QTimeZone("Europe/Berlin")))
                                     << "B.JPG_1_1700000000.001";
    QTest::newRow("empty name is no name") << Name("") << qint64(3) << Date() << "?_3_0.0";
    QTest::newRow("zero size") << Name("Z.JPG") << qint64(0) << Date() << "Z.JPG_0_0.0";
    QTest::newRow("negative size") << Name("N.JPG") << qint64(-5) << Date() << "N.JPG_-5_0.0";
    // The largest size is printed in full, with no unit or rounding.
    QTest::newRow("largest size") << Name("L.JPG") << std::numeric_limits<qint64>::max() << Date()
                                  << "L.JPG_9223372036854775807_0.0";
    // An invalid date is treated like a missing one.
    QTest::newRow("invalid date is no date") << Name("I.JPG") << qint64(1) << Date(QDateTime()) << "I.JPG_1_0.0";
}

void TestMediaLibrary::itemID()
{
    QFETCH(std::optional<QString>, name);
    QFETCH(qint64, size);
    QFETCH(std::optional<QDateTime>, date);
    QFETCH(QString, id);

    CatalogueRig rig;
    FileSpec spec;
    spec.name = name;
    spec.size = size;
    spec.creationDate = date;
    // The simulated file takes a negative size as "size of its content".
    const std::shared_ptr<ic::CameraFile> file =
        size < 0 && !date ? std::make_shared<LooseFile>(name, size) : std::static_pointer_cast<ic::CameraFile>(rig.file(spec));
    // A negative size with no date goes through LooseFile, so the id sees the negative size
    // itself; all other rows use the simulated file.
    QCOMPARE(MediaLibrary::itemID(*file), id);
}

// Each row gives the file's name and type, its chain of parent folders, and the filename, kind and
// album the built item must have.
void TestMediaLibrary::builtItem_data()
{
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<std::optional<QString>>("uti");
    QTest::addColumn<QStringList>("folders"); // outermost first; "<none>" is a nameless folder
    QTest::addColumn<QString>("filename");
    QTest::addColumn<bool>("video");
    QTest::addColumn<std::optional<QString>>("album");

    using Text = std::optional<QString>;
    const QString jpg = QStringLiteral("IMG.JPG");
    QTest::newRow("quicktime movie") << Text(jpg) << Text("com.apple.quicktime-movie") << QStringList() << jpg << true << Text();
    QTest::newRow("mpeg-4") << Text(jpg) << Text("public.mpeg-4") << QStringList() << jpg << true << Text();
    // The avi type is not among the matches, so that file is a photo.
    QTest::newRow("avi is a photo") << Text(jpg) << Text("public.avi") << QStringList() << jpg << false << Text();
    QTest::newRow("heic") << Text(jpg) << Text("public.heic") << QStringList() << jpg << false << Text();
    QTest::newRow("no type") << Text(jpg) << Text() << QStringList() << jpg << false << Text();
    QTest::newRow("upper-case video") << Text(jpg) << Text("PUBLIC.VIDEO") << QStringList() << jpg << true << Text();
    QTest::newRow("quicktime alone") << Text(jpg) << Text("x.quicktime") << QStringList() << jpg << true << Text();
    QTest::newRow("DCIM prefix removed") << Text(jpg) << Text("public.jpeg") << QStringList{"DCIM/100APPLE"} << jpg << false
                                         << Text("100APPLE");
    QTest::newRow("plain folder") << Text(jpg) << Text("public.jpeg") << QStringList{"100APPLE"} << jpg << false
                                  << Text("100APPLE");
    // With folder DCIM holding 101APPLE, the album is 101APPLE alone: only the direct parent
    // counts.
    QTest::newRow("only the parent counts") << Text(jpg) << Text("public.jpeg") << QStringList{"DCIM", "101APPLE"} << jpg
                                            << false << Text("101APPLE");
    // Every DCIM/ in the parent's name is removed, not only a leading one.
    QTest::newRow("every DCIM/ removed") << Text(jpg) << Text("public.jpeg") << QStringList{"DCIM/x/DCIM/y"} << jpg << false
                                         << Text("x/y");
    // A lower-case dcim/ is not removed.
    QTest::newRow("removal is case-sensitive") << Text(jpg) << Text("public.jpeg") << QStringList{"dcim/100"} << jpg
                                               << false << Text("dcim/100");
    // A parent without a name gives no album.
    QTest::newRow("nameless folder") << Text(jpg) << Text("public.jpeg") << QStringList{"<none>"} << jpg << false << Text();
    QTest::newRow("no name") << Text() << Text("public.jpeg") << QStringList() << "ohne_namen" << false << Text();
    QTest::newRow("empty name") << Text("") << Text("public.jpeg") << QStringList() << "ohne_namen" << false << Text();
}

void TestMediaLibrary::builtItem()
{
    QFETCH(std::optional<QString>, name);
    QFETCH(std::optional<QString>, uti);
    QFETCH(QStringList, folders);
    QFETCH(QString, filename);
    QFETCH(bool, video);
    QFETCH(std::optional<QString>, album);

    CatalogueRig rig;
    QVERIFY(rig.bind());
    // Each folder is made inside the previous one, so the last one built becomes the file's
    // parent.
    std::shared_ptr<ic::CameraFolder> parent;
    for (const QString &folder : folders) {
        parent = folder == QLatin1String("<none>")
            ? std::make_shared<ic::sim::SimFolder>(std::nullopt, parent)
            : std::static_pointer_cast<ic::CameraFolder>(rig.camera->makeFolder(folder, parent));
    }
    FileSpec spec;
    spec.name = name;
    spec.uti = uti;
    spec.parent = parent;
    spec.size = 42;
    spec.creationDate = utcMs(1700000000000);
    const auto file = rig.file(spec);
    QVERIFY(rig.add({file}));
    QVERIFY(rig.complete());

    QCOMPARE(rig.library->items().size(), 1);
    const MediaItem item = rig.library->items().first();
    QCOMPARE(item.id, MediaLibrary::itemID(*file));
    QCOMPARE(item.filename, filename);
    QCOMPARE(item.kind, video ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo);
    QCOMPARE(item.sizeBytes, 42);
    QCOMPARE(item.creationDate, std::optional<QDateTime>(utcMs(1700000000000)));
    QCOMPARE(item.album, album);
    // Cataloguing alone never fetches a thumbnail.
    QVERIFY(!item.thumbnail);
    // rawFiles maps the item's id back to the very camera file object it was built from.
    QCOMPARE(rig.library->rawFiles().value(item.id), std::static_pointer_cast<ic::CameraFile>(file));
}

// Dates reported with different time specs, each of which must be kept as the same instant in UTC.
void TestMediaLibrary::creationDateIsKeptAsUtcInstant_data()
{
    QTest::addColumn<QDateTime>("reported");
    QTest::newRow("local time") << QDateTime(QDate(2023, 12, 31), QTime(23, 30));
    // Built from an instant rather than from a wall time, so a local time that repeats when clocks
    // go back still names a single instant.
    QTest::newRow("local time in the repeated hour")
        << QDateTime::fromMSecsSinceEpoch(QDateTime(QDate(2024, 10, 27), QTime(1, 30), Qt::UTC).toMSecsSinceEpoch());
    QTest::newRow("named zone") << QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone("America/New_York"));
    // A fixed offset of nine hours west of UTC.
    QTest::newRow("offset") << QDateTime(QDate(2024, 3, 5), QTime(12, 0), QTimeZone(-3600 * 9));
    QTest::newRow("UTC") << utcMs(1700000000250);
}

void TestMediaLibrary::creationDateIsKeptAsUtcInstant()
{
    QFETCH(QDateTime, reported);

    CatalogueRig rig;
    QVERIFY(rig.bind());
    const auto file = rig.file(fileSpec(QStringLiteral("IMG.JPG"), 10, reported));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.complete());

    QCOMPARE(rig.library->items().size(), 1);
    const std::optional<QDateTime> kept = rig.library->items().first().creationDate;
    QVERIFY(kept);
    // The stored date is UTC whatever spec was reported, and it still names the same instant.
    QCOMPARE(kept->timeSpec(), Qt::UTC);
    QCOMPARE(kept->toMSecsSinceEpoch(), reported.toMSecsSinceEpoch());
    QCOMPARE(rig.library->items().first().id, MediaLibrary::itemID(*file));
}

// ---------------------------------------------------------------- coalescing

void TestMediaLibrary::addsAreCoalescedIntoOneStep()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    NotificationLog log(*rig.library);

    // Two batches of 1000 numbered files, reported one after the other.
    const ic::CameraItemList first = rig.numberedFiles(0, 1000);
    const ic::CameraItemList second = rig.numberedFiles(1000, 1000);
    rig.camera->addItems(first);
    rig.camera->addItems(second);
    QVERIFY(rig.service.waitForIdle());
    // Every added file emits totalDiscovered, 2000 times in all, while items is published only
    // once.
    QCOMPARE(log.count("totalDiscovered"), 2000);
    QCOMPARE(rig.library->totalDiscovered(), 2000);

    // The flush runs on a timer after the reports, so the list is polled for.
    QTRY_COMPARE(rig.library->items().size(), 2000);
    QCOMPARE(log.count("items"), 1);
    QStringList expected;
    // Published order is arrival order: the first batch, then the second.
    for (int i = 0; i < 2000; ++i)
        expected << MediaLibrary::itemID(*std::static_pointer_cast<ic::CameraFile>(i < 1000 ? first[i] : second[i - 1000]));
    QCOMPARE(ids(rig.library->items()), expected);
    // Still loading, because no completion was reported.
    QVERIFY(rig.library->isLoading());
}

void TestMediaLibrary::flushNeverComesBeforeItsStep()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    QSignalSpy published(rig.library.get(), &MediaLibrary::itemsChanged);

    // A coarse timer may end its wait several milliseconds early, depending
    // on when it was armed; several rounds make such a moment likely.
    for (int round = 0; round < 12; ++round) {
        // Cleared each round so that wait sees only this round's publication.
        published.clear();
        QElapsedTimer sinceAdd;
        sinceAdd.start();
        // Each round ingests on the main thread and so arms a flush from scratch.
        rig.library->ingest(rig.numberedFile(round));
        QVERIFY(published.wait(5000));
        const qint64 waitedNs = sinceAdd.nsecsElapsed();
        // At least 300 ms must pass between the ingest and its publication; nanoseconds are used
        // so that even a slightly early timer is caught.
        QVERIFY2(waitedNs >= 300'000'000, qPrintable(QStringLiteral("round %1: published after %2 ms")
                                                          .arg(round)
                                                          .arg(double(waitedNs) / 1e6)));
        // Each round adds exactly one item to those already published.
        QCOMPARE(rig.library->items().size(), round + 1);
    }
}

void TestMediaLibrary::foldersAndDuplicatesAreSkipped()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    NotificationLog log(*rig.library);

    const auto folder = rig.camera->makeFolder(QStringLiteral("DCIM"));
    FileSpec spec;
    spec.name = QStringLiteral("IMG_1.JPG");
    spec.size = 10;
    spec.creationDate = utcMs(1000);
    const auto original = rig.file(spec);
    spec.uti = QStringLiteral("public.mpeg-4"); // not part of the id
    const auto twin = rig.file(spec);
    // The folder is skipped, and twin has the same id as original because the type is not part of
    // it, so twin is neither counted nor listed, in its first batch or when reported again.
    QVERIFY(rig.add({folder, original, twin}));
    QVERIFY(rig.add({twin}));
    QVERIFY(rig.complete());

    QCOMPARE(log.count("totalDiscovered"), 1);
    QCOMPARE(rig.library->totalDiscovered(), 1);
    QCOMPARE(rig.library->items().size(), 1);
    QCOMPARE(rig.library->items().first().kind, MediaItem::MediaKind::photo);
    QCOMPARE(rig.library->rawFiles().size(), 1);
    // The id is the name, size 10, and 1000 ms written as 1.0 seconds; the stored file is
    // original, the first one reported.
    QCOMPARE(rig.library->rawFiles().value(QStringLiteral("IMG_1.JPG_10_1.0")),
             std::static_pointer_cast<ic::CameraFile>(original));

    // A folder in a removal is skipped too.
    log.clear();
    // Removing a folder causes no notification at all.
    QVERIFY(rig.remove({folder}));
    QVERIFY(log.names().isEmpty());
}

void TestMediaLibrary::completeFlushesPendingThenEndsLoading()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    NotificationLog log(*rig.library);

    rig.camera->addItems(rig.numberedFiles(0, 3));
    // Completion comes after three files and before the last two.
    rig.camera->completeCatalogue();
    // Added right after the flush at completion, while the first flush is still armed.
    rig.camera->addItems(rig.numberedFiles(3, 2));
    QVERIFY(rig.service.waitForIdle());

    // Completion ended loading even though more files arrived after it.
    QVERIFY(!rig.library->isLoading());
    // Published at once, before loading ends.
    QCOMPARE(log.withoutDiscovered().mid(0, 2), (QStringList{"items", "isLoading"}));
    // At least the first three are published; the later two are left for the armed flush.
    QVERIFY(rig.library->items().size() >= 3);

    // The armed flush was left alone: it publishes what arrived in between, once.
    QTRY_COMPARE(rig.library->items().size(), 5);
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    // The final order shows completion published the pending items and then ended loading, and the
    // armed flush later published the remaining two in one more items notification.
    QCOMPARE(log.withoutDiscovered(), (QStringList{"items", "isLoading", "items"}));
    QCOMPARE(log.count("totalDiscovered"), 5);
}

void TestMediaLibrary::completeWithoutDeviceStillEndsLoading()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    // The camera is gone as far as the library knows; its notifications still count.
    rig.library->setDevice({});
    // Files sent by the camera are still catalogued after setDevice was given no device, and
    // completion still clears isLoading.
    QVERIFY(rig.add(rig.numberedFiles(0, 2)));
    QVERIFY(rig.complete());
    QVERIFY(!rig.library->isLoading());
    QCOMPARE(rig.library->items().size(), 2);
}

void TestMediaLibrary::beginLoadingResetsInOrder()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const ic::CameraItemList files = rig.numberedFiles(0, 3);
    QVERIFY(rig.add(files));
    QVERIFY(rig.complete());
    const QString id = rig.library->items().first().id;
    // A thumbnail request is recorded so that the reset can be seen to clear it.
    rig.library->requestThumbnail(id);
    QVERIFY(rig.library->requestedThumbnails().contains(id));

    NotificationLog log(*rig.library);
    rig.library->beginLoading();
    // The reset clears list, thumbnail cache, raw files, requests and count, and emits in this
    // order, so listeners of totalDiscovered or isLoading already see the emptied list.
    QCOMPARE(log.names(), (QStringList{"items", "thumbnailCache", "totalDiscovered", "isLoading"}));
    QVERIFY(rig.library->items().isEmpty());
    QVERIFY(rig.library->thumbnailCache().isEmpty());
    QVERIFY(rig.library->rawFiles().isEmpty());
    QVERIFY(rig.library->requestedThumbnails().isEmpty());
    QCOMPARE(rig.library->totalDiscovered(), 0);
    QVERIFY(rig.library->isLoading());

    // Nothing refills it but what the device sends from now on.
    QVERIFY(rig.service.waitForIdle());
    QVERIFY(rig.library->items().isEmpty());
    QVERIFY(rig.library->isLoading());
}

// With no device bound, beginLoading does nothing: no notification, the catalogue and count stay,
// and isLoading stays false.
void TestMediaLibrary::beginLoadingWithoutDeviceKeepsCatalogue()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    QVERIFY(rig.add(rig.numberedFiles(0, 2)));
    QVERIFY(rig.complete());

    // Only the device is dropped; the two items already loaded stay in place.
    rig.library->setDevice({});
    NotificationLog log(*rig.library);
    rig.library->beginLoading();
    QVERIFY(log.names().isEmpty());
    QCOMPARE(rig.library->items().size(), 2);
    QCOMPARE(rig.library->rawFiles().size(), 2);
    QCOMPARE(rig.library->totalDiscovered(), 2);
    QVERIFY(!rig.library->isLoading());

    // A fresh library bound to nothing stays unbound.
    auto unbound = MediaLibrary::create();
    NotificationLog unboundLog(*unbound);
    unbound->beginLoading();
    QVERIFY(unboundLog.names().isEmpty());
    QVERIFY(!unbound->isLoading());
}

void TestMediaLibrary::cancelledFlushFlushesRightAway()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    NotificationLog log(*rig.library);

    // Ingested on the main thread, so that the flush is surely still armed.
    for (const auto &file : rig.numberedFiles(0, 3))
        rig.library->ingest(file);
    // A flush task is now armed and has not yet run.
    QVERIFY(!CatalogueRig::noFlushTask());
    log.clear();

    // The reset happens while that task is still waiting.
    rig.library->beginLoading();
    QCOMPARE(log.names(), (QStringList{"items", "thumbnailCache", "totalDiscovered", "isLoading"}));
    QVERIFY(rig.library->isLoading());

    // A file ingested before the cancelled task has run arms a new flush; the
    // cancelled task clears that handle and publishes at once.
    const auto late = rig.numberedFile(7);
    // Ingested after the reset, so it belongs to the new catalogue.
    rig.library->ingest(late);
    log.clear();
    QCoreApplication::sendPostedEvents(); // runs queued calls, never a timer
    // Only the late file is published; nothing from before the reset returns.
    QCOMPARE(ids(rig.library->items()), QStringList{MediaLibrary::itemID(*late)});
    // One items notification, published at once rather than after the delay.
    QCOMPARE(log.names(), QStringList{"items"});

    // The newer task still runs when its wait ends, and finds nothing.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    // Still a single items notification: the newer task found nothing pending.
    QCOMPARE(log.names(), QStringList{"items"});
    QCOMPARE(rig.library->items().size(), 1);
    // The count holds only the late file, since the reset zeroed it.
    QCOMPARE(rig.library->totalDiscovered(), 1);
}

// The value is the list size from which removals are worked out on a worker: a million keeps the
// ten items in the step itself, zero sends them to the worker.
void TestMediaLibrary::removalsOfOneStep_data()
{
    QTest::addColumn<qsizetype>("offThreadFrom");
    QTest::newRow("worked out in the step") << qsizetype(1'000'000);
    QTest::newRow("worked out on a worker") << qsizetype(0);
}

// Deletes during a transfer: the removals and additions of one step reach
// `items` as one change that says what it did, whether the step works the
// removals out itself or a worker does (as for a large catalogue).
void TestMediaLibrary::removalsOfOneStep()
{
    // The threshold is static, so it affects every library made in this test.
    QFETCH(qsizetype, offThreadFrom);
    MediaLibrary::setOffThreadRemovalsFrom(offThreadFrom);
    // Resets the threshold to 50000 when the test leaves, even after a failed check, so later
    // tests run with that value.
    const auto restore = qScopeGuard([] { MediaLibrary::setOffThreadRemovalsFrom(50'000); });
    CatalogueRig rig;
    QVERIFY(rig.bind());
    QVERIFY(rig.add(rig.numberedFiles(0, 10)));
    QVERIFY(rig.complete());
    // Waits until loading's own flush has run, so that the steps below start from a settled list.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    const QStringList before = ids(rig.library->items());
    // The generation of the published list; the next change must be exactly one higher.
    const quint64 generation = rig.library->itemsGeneration();
    NotificationLog log(*rig.library);

    // Removes the items at positions 1, 4 and 7 of the settled list.
    for (const int gone : {1, 4, 7})
        rig.library->removeItem(before.at(gone));
    rig.library->removeItem(before.at(4)); // the device's own report of a delete
    const auto added = rig.numberedFile(20);
    rig.library->ingest(added);
    QStringList expected = before;
    // Removed from the back so that each index still names the original position.
    expected.removeAt(7);
    expected.removeAt(4);
    expected.removeAt(1);
    expected.append(MediaLibrary::itemID(*added));
    QTRY_COMPARE(ids(rig.library->items()), expected);
    QCOMPARE(log.count("items"), 1);
    // The change describes one step against the old list: removed positions in ascending order,
    // the removed items, and one appended item; item 4, removed twice, appears once.
    const MediaLibrary::ItemsChange &change = rig.library->lastItemsChange();
    QCOMPARE(change.generation, generation + 1);
    QVERIFY(change.incremental);
    QCOMPARE(change.removedPositions, (std::vector<int>{1, 4, 7}));
    QCOMPARE(ids(change.removedItems), (QStringList{before.at(1), before.at(4), before.at(7)}));
    QCOMPARE(change.appended, 1);

    // Loading begins again while a step's removals are still worked out:
    // nothing of the earlier list comes back, and the new catalogue loads.
    rig.library->removeItem(expected.first());
    // flushPending runs the step now instead of waiting for the timer, and bind follows right
    // after it.
    rig.library->flushPending();
    // Rebinding the same camera reloads its catalogue, and the camera still holds all ten files,
    // so the list must equal the original one.
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    QVERIFY(rig.service.waitForIdle());
    QCOMPARE(ids(rig.library->items()), before);
    QCOMPARE(rig.library->rawFiles().size(), before.size());
}

// A removal of a listed file and of a file the library never ingested.
void TestMediaLibrary::removal_data()
{
    QTest::addColumn<bool>("ingested");
    QTest::newRow("listed item") << true;
    QTest::newRow("never ingested") << false;
}

void TestMediaLibrary::removal()
{
    QFETCH(bool, ingested);

    CatalogueRig rig;
    QVERIFY(rig.bind());
    const ic::CameraItemList files = rig.numberedFiles(0, 3);
    const auto stranger = rig.numberedFile(99);
    QVERIFY(rig.add(files));
    QVERIFY(rig.complete());
    const auto target = ingested ? files[1] : stranger;
    const QString targetId = MediaLibrary::itemID(*std::static_pointer_cast<ic::CameraFile>(target));
    // A thumbnail request on the target, so that the removal can be seen to clear it.
    rig.library->requestThumbnail(targetId);
    QTRY_VERIFY(CatalogueRig::noFlushTask()); // the loading's own step has run
    NotificationLog log(*rig.library);

    // The camera reports the target as deleted.
    QVERIFY(rig.remove({target}));
    // The file is forgotten at once; the list changes at the next step, and
    // only when the item was in it.
    QVERIFY(log.names().isEmpty());
    // totalDiscovered counts discoveries, so a removal never lowers it.
    QCOMPARE(rig.library->totalDiscovered(), 3);
    QVERIFY(!rig.library->rawFiles().contains(targetId));
    QVERIFY(!rig.library->requestedThumbnails().contains(targetId));
    // Removing a listed item arms a flush; removing an unknown file arms none.
    QCOMPARE(CatalogueRig::noFlushTask(), !ingested);
    QStringList remaining;
    for (const auto &file : files) {
        if (file != target)
            remaining << MediaLibrary::itemID(*std::static_pointer_cast<ic::CameraFile>(file));
    }
    // Once the step has run, the list lacks the target only if it was ever in it.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    QCOMPARE(ids(rig.library->items()), remaining);
    QCOMPARE(rig.library->rawFiles().size(), remaining.size());
    // A flush that removed nothing publishes nothing.
    QCOMPARE(log.names(), ingested ? QStringList{"items"} : QStringList{});
    // Reported again, it changes nothing.
    QVERIFY(rig.remove({target}));
    // The repeated removal arms no new flush.
    QVERIFY(CatalogueRig::noFlushTask());
    QCOMPARE(log.names(), ingested ? QStringList{"items"} : QStringList{});
}

void TestMediaLibrary::removalOfPendingItemIsNeverPublished()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const auto kept = rig.numberedFile(1);
    const auto gone = rig.numberedFile(2);
    rig.library->ingest(kept); // pending, the flush armed
    rig.library->ingest(gone);
    // Both ingests are still pending, with the flush armed and not yet run.
    QVERIFY(!CatalogueRig::noFlushTask());
    NotificationLog log(*rig.library);
    // gone is removed while still pending, before any publication.
    QVERIFY(rig.remove({gone}));
    QVERIFY(log.names().isEmpty());

    // The step publishes only what the device still has.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    QCOMPARE(ids(rig.library->items()), QStringList{MediaLibrary::itemID(*kept)});
    QCOMPARE(log.names(), QStringList{"items"});
    // Both ingests stay counted even though only one item was ever published.
    QCOMPARE(rig.library->totalDiscovered(), 2);

    // Without its file a thumbnail request asks nobody and marks nothing.
    const QString goneId = MediaLibrary::itemID(*gone);
    rig.library->requestThumbnail(goneId);
    QVERIFY(!rig.library->requestedThumbnails().contains(goneId));
    // The file itself was never asked for a thumbnail.
    QCOMPARE(gone->thumbnailRequests(), 0);
}

// Add, remove and add of the same file, all before any flush.
void TestMediaLibrary::removedAndAddedWithinOneStepIsOneItem()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const auto file = rig.numberedFile(1);
    rig.camera->addItems({file});
    rig.camera->removeItems({file});
    rig.camera->addItems({file});
    QVERIFY(rig.service.waitForIdle());
    // Each add is counted, so the count is 2 although the list ends with a single item.
    QCOMPARE(rig.library->totalDiscovered(), 2);
    QVERIFY(rig.complete());
    QCOMPARE(ids(rig.library->items()), QStringList{MediaLibrary::itemID(*file)});
}

// After a published removal, adding the same file again counts as a new discovery and lists it
// again.
void TestMediaLibrary::removedThenAddedIsCountedAgain()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const auto file = rig.numberedFile(1);
    QVERIFY(rig.add({file}));
    QVERIFY(rig.complete());
    QVERIFY(rig.remove({file}));
    QTRY_VERIFY(rig.library->items().isEmpty());
    QVERIFY(rig.add({file}));
    // The second add raised the count to 2 at once, before the list changed.
    QCOMPARE(rig.library->totalDiscovered(), 2);
    QTRY_COMPARE(rig.library->items().size(), 1);
    QVERIFY(rig.library->rawFiles().contains(MediaLibrary::itemID(*file)));
}

void TestMediaLibrary::removeItemAsTheEngineDoes()
{
    CatalogueRig rig;
    FileSpec spec;
    spec.name = QStringLiteral("T.JPG");
    spec.thumbnail = QByteArrayLiteral("thumb");
    const auto file = rig.file(spec);
    rig.camera->addItems({file, rig.numberedFile(2)});
    // The files are on the camera before bind, so they arrive with the catalogue when loading
    // begins.
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    const QString id = MediaLibrary::itemID(*file);
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    // The thumbnail arrives later, so the cache is polled.
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));

    NotificationLog log(*rig.library);
    // The thumbnail, raw file and request for this id are cleared at once, while the list and the
    // cache notification wait for the step.
    rig.library->removeItem(id);
    QVERIFY(!rig.library->thumbnailCache().contains(id));
    QVERIFY(!rig.library->rawFiles().contains(id));
    QVERIFY(!rig.library->requestedThumbnails().contains(id));
    // The device's own report of the same delete follows: it changes nothing more.
    rig.library->removeItem(id);
    QVERIFY(log.names().isEmpty());
    QCOMPARE(rig.library->items().size(), 2);
    // One step publishes both changes.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    // The step emits items before thumbnailCache.
    QCOMPARE(log.names(), (QStringList{"items", "thumbnailCache"}));
    QCOMPARE(rig.library->items().size(), 1);
    QVERIFY(rig.library->items().first().id != id);
    // The count keeps both discoveries although one item is gone.
    QCOMPARE(rig.library->totalDiscovered(), 2);
}

void TestMediaLibrary::armedFlushAfterLibraryIsGone()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    rig.library->ingest(rig.numberedFile(1));
    // A flush task is armed for the pending file.
    QVERIFY(!CatalogueRig::noFlushTask());
    std::weak_ptr<MediaLibrary> weak = rig.library;
    // Dropping the rig's reference frees the library, so the armed task holds no strong reference
    // to it.
    rig.library.reset();
    QVERIFY(weak.expired());
    // The task runs its course and finds no library (the sanitizer build
    // would catch a touch of the freed one).
    QTRY_VERIFY(CatalogueRig::noFlushTask());
}

void TestMediaLibrary::earlierCameraNoLongerFeedsTheCatalogue()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const auto oldFile = rig.file(fileSpec(QStringLiteral("A.JPG")));
    QVERIFY(rig.add({oldFile}));
    QVERIFY(rig.complete());

    // A second camera on the same service, with its own id.
    const auto other = rig.service.addCamera({QStringLiteral("sim-0002"), QStringLiteral("iPad"), std::nullopt});
    other->addItems({other->makeFile(fileSpec(QStringLiteral("B.JPG")))});
    // The earlier camera reports a file just before the switch: handled after it.
    rig.camera->addItems({rig.file(fileSpec(QStringLiteral("C.JPG")))});
    // Binding to the other camera starts a new load; C.JPG, reported by the earlier camera before
    // the switch, must not reach the new catalogue.
    QVERIFY(rig.bind(other));
    QCOMPARE(rig.library->device(), std::static_pointer_cast<ic::CameraDevice>(other));
    // Nothing takes the delegate role back from the library.
    QCOMPARE(rig.camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(rig.library));

    // Whatever the earlier camera still sends stays out of this catalogue, which
    // the engine would otherwise delete from through the other camera.
    NotificationLog log(*rig.library);
    // Every kind of report from the earlier camera, whether add, removal, thumbnail or completion,
    // is dropped without a notification.
    rig.camera->addItems({rig.file(fileSpec(QStringLiteral("D.JPG")))});
    rig.camera->removeItems({oldFile});
    rig.camera->sendThumbnail(oldFile, QImage(8, 8, QImage::Format_RGB32));
    rig.camera->completeCatalogue();
    QVERIFY(rig.service.waitForIdle());
    QVERIFY(log.names().isEmpty());
    // The earlier camera's completion did not end loading.
    QVERIFY(rig.library->isLoading());

    // Only the bound camera's completion ends loading, leaving B.JPG alone in the catalogue.
    other->completeCatalogue();
    QVERIFY(rig.service.waitForIdle());
    QVERIFY(!rig.library->isLoading());
    QCOMPARE(rig.library->items().size(), 1);
    QCOMPARE(rig.library->items().first().filename, QStringLiteral("B.JPG"));
    QCOMPARE(rig.library->totalDiscovered(), 1);
    QCOMPARE(rig.library->rawFiles().size(), 1);
}

void TestMediaLibrary::oddFilesDoNotBreakTheCatalogue()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const QString slash = QStringLiteral("a/b.JPG");
    const QString nul = QStringLiteral("nul") + QChar(0) + QStringLiteral(".JPG");
    const QString invalidUtf8 = QString::fromUtf8("\xff\xfe.JPG"); // what a backend makes of bad bytes
    ic::CameraItemList files;
    for (const QString &name : {slash, nul, invalidUtf8})
        files.push_back(rig.file(fileSpec(name, 0, std::nullopt, std::nullopt)));
    // LooseFile keeps a negative size that the simulated file would replace with its content size.
    files.push_back(std::make_shared<LooseFile>(QStringLiteral("neg.JPG"), -7));
    files.push_back(rig.file(fileSpec(std::nullopt, 3, std::nullopt, std::nullopt)));
    QVERIFY(rig.add(files));
    QVERIFY(rig.complete());

    // All five are kept, in report order, and each name is used as given.
    QCOMPARE(rig.library->items().size(), 5);
    QCOMPARE(rig.library->items().at(0).filename, slash);
    QCOMPARE(rig.library->items().at(0).id, QStringLiteral("a/b.JPG_0_0.0"));
    QCOMPARE(rig.library->items().at(1).filename, nul);
    // The embedded NUL stays in the id, which is the name plus _0_0.0, six characters more.
    QCOMPARE(rig.library->items().at(1).id.size(), nul.size() + 6);
    QCOMPARE(rig.library->items().at(2).filename, invalidUtf8);
    QCOMPARE(rig.library->items().at(3).id, QStringLiteral("neg.JPG_-7_0.0"));
    QCOMPARE(rig.library->items().at(3).sizeBytes, -7);
    QCOMPARE(rig.library->items().at(4).id, QStringLiteral("?_3_0.0"));
    // The nameless file gets ? in its id and ohne_namen as its filename.
    QCOMPARE(rig.library->items().at(4).filename, QStringLiteral("ohne_namen"));
    QCOMPARE(rig.library->rawFiles().size(), 5);
}

// QTEST_MAIN picks its application class from the Qt modules linked in, unlike the GUI-less main
// of the other tests.
QTEST_MAIN(TestMediaLibrary)
#include "tst_medialibrary.moc"
