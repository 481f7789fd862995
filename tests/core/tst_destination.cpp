/*
 * Tests TransferEngine::destinationURL, the static call that maps a catalogued item and
 * TransferOptions to a path under the destination and creates the subfolders on the way. Items
 * come from a real catalogue run through CatalogueRig, so their dates carry the library's
 * handling. layout compares the returned path and the folders that exist afterwards, both under
 * the destination and under the enclosing temporary root. The other tests cover a missing
 * destination, reuse of an existing subfolder and a subfolder name already taken by a file.
 */
#include "catalogue_fixture.h"

#include "core/TransferEngine.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <ctime>

// Where one transferred file goes, and which folders that creates.
class TestDestination : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void layout_data();
    void layout();
    void noFolderIsCreatedDirectly();
    void existingAndBlockedSubfolders();

private:
    static QStringList foldersUnder(const QString &path);
    static MediaItem catalogued(const QString &filename, const QDateTime &created);
};

// Setting TZ alone does not reach the C library's cached zone; tzset re-reads it, and the check
// confirms that the zone took effect, since every late-evening row below depends on it.
void TestDestination::initTestCase()
{
    // A zone east of UTC, so that late on 31 December UTC is already next year here.
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    QCOMPARE(QDateTime(QDate(2023, 12, 31), QTime(23, 30), Qt::UTC).toLocalTime().date().year(), 2024);
}

// Lists every directory below path, hidden ones included, as sorted relative paths; files never
// appear, so the comparisons see only created folders.
QStringList TestDestination::foldersUnder(const QString &path)
{
    QStringList folders;
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders.append(QDir(path).relativeFilePath(it.next()));
    folders.sort();
    return folders;
}

// The record the catalogue builds for a file with this date (invalid: none);
// it keeps the device's name as given, odd or not.
MediaItem TestDestination::catalogued(const QString &filename, const QDateTime &created)
{
    // A new rig per call, so each item comes from a catalogue holding only its own file.
    CatalogueRig rig;
    if (!rig.bind())
        return {};
    // The simulated file always gets the same ordinary name; the requested filename is put in
    // afterwards so that odd names need not pass through the device.
    ic::sim::FileSpec spec;
    spec.name = QStringLiteral("IMG_0001.JPG");
    spec.size = 1;
    if (created.isValid())
        spec.creationDate = created;
    // Any failure yields an empty item, which layout detects through its empty id.
    if (!rig.add({rig.file(spec)}) || !rig.complete() || rig.library->items().size() != 1)
        return {};
    MediaItem item = rig.library->items().first();
    item.filename = filename;
    return item;
}

// Each row gives the folder mode, the item's name and date, the typed subfolder name, the expected
// path relative to the destination and the folders that must exist below it afterwards.
void TestDestination::layout_data()
{
    QTest::addColumn<FolderMode>("mode");
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QDateTime>("created"); // invalid: the item has no creation date
    QTest::addColumn<QString>("customName");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("folders");

    // Noon on 5 March is far from any year or month edge, so its folders are 2024 and 2024/03.
    const QDateTime march5(QDate(2024, 3, 5), QTime(12, 0)); // local time
    // 23:30 UTC on 31 December is 00:30 on 1 January 2024 in the zone set by initTestCase, so rows
    // using it expect 2024 and 2024/01: folders follow local time, not UTC.
    const QDateTime newYearsEveUtc(QDate(2023, 12, 31), QTime(23, 30), Qt::UTC);
    const QDateTime none;
    const QString f = QStringLiteral("IMG_0001.JPG");
    using L = QStringList;

    QTest::newRow("none") << FolderMode::none << f << march5 << "Trip" << f << L{};
    QTest::newRow("year") << FolderMode::yearOnly << f << march5 << "" << "2024/" + f << L{"2024"};
    QTest::newRow("year/month") << FolderMode::yearMonth << f << march5 << "" << "2024/03/" + f << L{"2024", "2024/03"};
    QTest::newRow("year of a late UTC evening") << FolderMode::yearOnly << f << newYearsEveUtc << "" << "2024/" + f << L{"2024"};
    QTest::newRow("month of a late UTC evening") << FolderMode::yearMonth << f << newYearsEveUtc << "" << "2024/01/" + f
                                                 << L{"2024", "2024/01"};
    // Without a date the date modes fall back to no subfolder, and no folder is made.
    QTest::newRow("year without date") << FolderMode::yearOnly << f << none << "" << f << L{};
    QTest::newRow("year/month without date") << FolderMode::yearMonth << f << none << "" << f << L{};
    QTest::newRow("custom") << FolderMode::customSubfolder << f << none << "iPhone-Import-May-2026"
                            << "iPhone-Import-May-2026/" + f << L{"iPhone-Import-May-2026"};
    // Whitespace around the typed name is trimmed; a name that trims to nothing means no
    // subfolder, just like an empty one.
    QTest::newRow("custom trimmed") << FolderMode::customSubfolder << f << march5 << " \t Photos 2026\n "
                                    << "Photos 2026/" + f << L{"Photos 2026"};
    QTest::newRow("custom only blanks") << FolderMode::customSubfolder << f << march5 << " \n\t " << f << L{};
    QTest::newRow("custom empty") << FolderMode::customSubfolder << f << march5 << "" << f << L{};
    QTest::newRow("file without name") << FolderMode::none << "ohne_namen" << none << "" << "ohne_namen" << L{};

    // Names from the device and the typed name never lead outside the destination.
    QTest::newRow("name ../x") << FolderMode::none << "../x" << none << "" << ".._x" << L{};
    // Each slash in a name becomes an underscore, so ../x keeps its dots but loses its separator
    // and stays one path segment.
    QTest::newRow("name a/b") << FolderMode::yearOnly << "a/b" << march5 << "" << "2024/a_b" << L{"2024"};
    // A name that is exactly . or .., or empty, is replaced by ohne_namen, and a typed subfolder
    // that trims to .. gets the same replacement.
    QTest::newRow("name ..") << FolderMode::none << ".." << none << "" << "ohne_namen" << L{};
    QTest::newRow("name .") << FolderMode::none << "." << none << "" << "ohne_namen" << L{};
    QTest::newRow("empty name") << FolderMode::none << "" << none << "" << "ohne_namen" << L{};
    QTest::newRow("absolute name") << FolderMode::none << "/etc/passwd" << none << "" << "_etc_passwd" << L{};
    // The explicit length of 8 keeps the whole string; the newline and the 0x01 character each
    // become an underscore.
    QTest::newRow("control characters") << FolderMode::none << QString::fromUtf8("a\nb\x01.jpg", 8) << none << ""
                                        << "a_b_.jpg" << L{};
    QTest::newRow("custom ../x") << FolderMode::customSubfolder << f << none << "../x" << ".._x/" + f << L{".._x"};
    QTest::newRow("custom ..") << FolderMode::customSubfolder << f << none << " .. " << "ohne_namen/" + f
                               << L{"ohne_namen"};
    QTest::newRow("custom a/b") << FolderMode::customSubfolder << f << none << "a/b" << "a_b/" + f << L{"a_b"};
}

void TestDestination::layout()
{
    QFETCH(FolderMode, mode);
    QFETCH(QString, filename);
    QFETCH(QDateTime, created);
    QFETCH(QString, customName);
    QFETCH(QString, expected);
    QFETCH(QStringList, folders);

    // A fresh root for each row, so folders left by earlier rows cannot satisfy the folder checks.
    QTemporaryDir root;
    const QString destination = QDir(root.path()).filePath(QStringLiteral("dest"));
    QVERIFY(QDir().mkpath(destination));

    const MediaItem item = catalogued(filename, created);
    QVERIFY(!item.id.isEmpty());
    // Confirms the catalogue kept a date exactly when the row gave one, so the date-less rows
    // really test the fallback.
    QCOMPARE(item.creationDate.has_value(), created.isValid());
    const TransferOptions options{destination, false, mode, customName};

    const QString target = TransferEngine::destinationURL(item, options);
    QCOMPARE(target, QDir(destination).filePath(expected));
    // cleanPath collapses any . or .. segments, so this fails if the returned path leads out of
    // the destination.
    QVERIFY(QDir::cleanPath(target).startsWith(destination + u'/'));
    QCOMPARE(foldersUnder(destination), folders);
    // Everything under the root must be dest plus the expected folders inside it, which shows
    // nothing was made beside the destination.
    QCOMPARE(foldersUnder(root.path()), QStringList{"dest"} + [&] {
        QStringList under;
        for (const QString &folder : folders)
            under.append("dest/" + folder);
        return under;
    }());
}

void TestDestination::noFolderIsCreatedDirectly()
{
    // The destination itself is never made here, not even when it is missing.
    QTemporaryDir root;
    const QString missing = QDir(root.path()).filePath(QStringLiteral("missing"));
    MediaItem item;
    item.filename = QStringLiteral("IMG_0002.JPG");
    item.creationDate = QDateTime(QDate(2024, 3, 5), QTime(12, 0));
    // With no subfolder, and with a date mode on an item without a date, the path is just the
    // missing destination plus the name.
    QCOMPARE(TransferEngine::destinationURL(item, TransferOptions{missing, false, FolderMode::none, {}}),
             missing + "/IMG_0002.JPG");
    item.creationDate.reset();
    QCOMPARE(TransferEngine::destinationURL(item, TransferOptions{missing, false, FolderMode::yearMonth, {}}),
             missing + "/IMG_0002.JPG");
    // Neither call created the destination, although both returned paths inside it.
    QVERIFY(!QFileInfo::exists(missing));
}

void TestDestination::existingAndBlockedSubfolders()
{
    QTemporaryDir root;
    MediaItem item;
    item.filename = QStringLiteral("IMG_0003.JPG");
    const TransferOptions trip{root.path(), false, FolderMode::customSubfolder, QStringLiteral("Trip")};

    // Made for the first file, reused for the next.
    QCOMPARE(TransferEngine::destinationURL(item, trip), root.path() + "/Trip/IMG_0003.JPG");
    // The first call created Trip as a real directory.
    QVERIFY(QFileInfo(root.path() + "/Trip").isDir());
    // The second call finds Trip already present and still returns the same path.
    QCOMPARE(TransferEngine::destinationURL(item, trip), root.path() + "/Trip/IMG_0003.JPG");

    // A file where the folder should be: the path is still given (the download
    // then fails), and the file in the way is left alone.
    QFile blocker(root.path() + "/Blocked");
    // A regular file named Blocked takes the place where the custom subfolder would go.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep me");
    blocker.close();
    const TransferOptions blocked{root.path(), false, FolderMode::customSubfolder, QStringLiteral("Blocked")};
    QCOMPARE(TransferEngine::destinationURL(item, blocked), root.path() + "/Blocked/IMG_0003.JPG");
    // Reading it back shows the blocking file was neither replaced nor truncated.
    QVERIFY(blocker.open(QIODevice::ReadOnly));
    QCOMPARE(blocker.readAll(), QByteArray("keep me"));
}

QTEST_GUILESS_MAIN(TestDestination)
#include "tst_destination.moc"
