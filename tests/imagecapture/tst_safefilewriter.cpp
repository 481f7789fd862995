#include "imagecapture/SafeFileWriter.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <barrier>
#include <thread>
#include <vector>

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using ic::SafeFileWriter;

namespace {

QStringList entries(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.sort(); // byte order, whatever the locale
    return names;
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void put(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Saves bytes through a writer, as a download does; the saved name or the error text.
struct Saved {
    std::optional<ic::DownloadResult> result;
    std::optional<ic::Error> error;
};
Saved save(const QString &dir, const QString &name, const QByteArray &bytes)
{
    SafeFileWriter w;
    if (auto e = w.open(dir, name))
        return {std::nullopt, e};
    if (auto e = w.write(bytes.constData(), bytes.size()))
        return {std::nullopt, e};
    ic::DownloadResult r;
    if (auto e = w.commit(&r))
        return {std::nullopt, e};
    return {r, std::nullopt};
}

// Which way a writer takes: an unnamed file, or a locked temporary name as on
// file systems without unnamed files.
void addPathColumn()
{
    QTest::addColumn<bool>("named");
    QTest::newRow("unnamed file") << false;
    QTest::newRow("temporary name") << true;
}

struct PathChoice {
    explicit PathChoice(bool named) { SafeFileWriter::setUnnamedFilesAllowed(!named); }
    ~PathChoice() { SafeFileWriter::setUnnamedFilesAllowed(true); }
};

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// A writer killed mid-write: a child process opens a file, writes, and dies
// without a commit or any clean-up.
void killWriterMidWrite(const QString &dir, const QString &name, bool named)
{
    const pid_t child = ::fork();
    if (child == 0) {
        SafeFileWriter::setUnnamedFilesAllowed(!named);
        auto *w = new SafeFileWriter; // never destroyed: a killed process cleans nothing
        if (w->open(dir, name) || w->write("partial data", 12))
            ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a save that should succeed produced; an empty name when it failed.
ic::DownloadResult savedAs(const QString &dir, const QString &name, const QByteArray &bytes)
{
    return save(dir, name, bytes).result.value_or(ic::DownloadResult{});
}

} // namespace

class TestSafeFileWriter : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    QString dir;

private Q_SLOTS:
    void init()
    {
        tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(tmp->isValid());
        dir = tmp->path();
    }

    void safeFileName_data()
    {
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<QString>("safe");
        QTest::newRow("ordinary") << "IMG_0001.JPG" << "IMG_0001.JPG";
        QTest::newRow("non-ASCII kept") << "Ferien Ä 😀.HEIC" << "Ferien Ä 😀.HEIC";
        QTest::newRow("parent path") << "../x" << ".._x";
        QTest::newRow("nested path") << "a/b" << "a_b";
        QTest::newRow("absolute path") << "/etc/passwd" << "_etc_passwd";
        QTest::newRow("backslash") << "a\\b" << "a_b";
        QTest::newRow("dot") << "." << "ohne_namen";
        QTest::newRow("dot dot") << ".." << "ohne_namen";
        QTest::newRow("empty") << "" << "ohne_namen";
        QTest::newRow("NUL") << QString::fromUtf16(u"a\0b.jpg", 7) << "a_b.jpg";
        QTest::newRow("control characters") << "a\nb\tc\x7f.jpg" << "a_b_c_.jpg";
        QTest::newRow("dot-file kept") << ".hidden" << ".hidden";
        QTest::newRow("a writer's temporary name") << ".zelk-a1B2c3.part" << ".zelk-a1B2c3_1.part";
        QTest::newRow("near a temporary name") << ".zelk-a1B2c.part" << ".zelk-a1B2c.part";
        QTest::newRow("lone surrogates") << QStringLiteral("a") + QChar(0xD800) + u'b' + QChar(0xDC00) + QStringLiteral(".jpg") << "a_b_.jpg";
    }
    void safeFileName()
    {
        QFETCH(QString, deviceName);
        QFETCH(QString, safe);
        QCOMPARE(ic::safeFileName(deviceName), safe);
    }

    void overlongNamesKeepTheirExtension()
    {
        const QString ascii = ic::safeFileName(QString(400, u'a') + QStringLiteral(".JPG"));
        QVERIFY(ascii.endsWith(QStringLiteral(".JPG")));
        QVERIFY(ascii.toUtf8().size() <= 230);
        // Four-byte characters are never cut in half.
        QString emoji;
        for (int i = 0; i < 120; ++i)
            emoji += QString::fromUtf8("😀");
        const QString cut = ic::safeFileName(emoji + QStringLiteral(".mov"));
        QVERIFY(cut.endsWith(QStringLiteral(".mov")));
        QVERIFY(cut.toUtf8().size() <= 230);
        QVERIFY(cut.isValidUtf16());
        // And the shortened name can be saved, numbered too.
        QVERIFY(save(dir, emoji + QStringLiteral(".mov"), "1").result);
        const auto second = save(dir, emoji + QStringLiteral(".mov"), "2");
        QVERIFY(second.result);
        QVERIFY(second.result->savedFilename.endsWith(QStringLiteral("_1.mov")));
    }

    void numberedFileName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("numbered");
        QTest::newRow("first is the name") << "IMG.JPG" << 0 << "IMG.JPG";
        QTest::newRow("one") << "IMG.JPG" << 1 << "IMG_1.JPG";
        QTest::newRow("two") << "IMG.JPG" << 2 << "IMG_2.JPG";
        QTest::newRow("no extension") << "README" << 1 << "README_1";
        QTest::newRow("dot-file") << ".profile" << 1 << ".profile_1";
        QTest::newRow("dot-file with extension") << ".notes.txt" << 2 << ".notes_2.txt";
        QTest::newRow("two extensions") << "a.tar.gz" << 1 << "a.tar_1.gz";
    }
    void numberedFileName()
    {
        QFETCH(QString, name);
        QFETCH(int, n);
        QFETCH(QString, numbered);
        QCOMPARE(ic::numberedFileName(name, n), numbered);
    }

    void savesUnderItsName_data() { addPathColumn(); }
    void savesUnderItsName()
    {
        QFETCH(bool, named);
        PathChoice path(named);
        const QByteArray bytes(3 * 1024 * 1024 + 17, 'x');
        const auto saved = save(dir, QStringLiteral("IMG_1.JPG"), bytes);
        QVERIFY(saved.result);
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG_1.JPG"));
        QCOMPARE(saved.result->byteCount, bytes.size());
        QVERIFY(saved.result->newFile);
        qint64 size = 0;
        QCOMPARE(ic::hashFile(dir + "/IMG_1.JPG", &size), std::optional<std::uint64_t>(saved.result->contentHash));
        QCOMPARE(size, bytes.size());
        QCOMPARE(entries(dir), QStringList({"IMG_1.JPG"})); // no temporary file left
        QCOMPARE(QFileInfo(dir + "/IMG_1.JPG").permissions() & QFile::ReadOther, QFile::ReadOther);
        QCOMPARE(ic::syncFolder(dir), std::nullopt);
    }

    void emptyFileIsSaved()
    {
        const auto saved = save(dir, QStringLiteral("empty.txt"), QByteArray());
        QVERIFY(saved.result);
        QCOMPARE(saved.result->byteCount, 0);
        QVERIFY(QFileInfo::exists(dir + "/empty.txt"));
    }

    void sameNameSeries_data() { addPathColumn(); }
    void sameNameSeries()
    {
        QFETCH(bool, named);
        PathChoice path(named);
        put(dir + "/IMG.JPG", "old photo");
        const ino_t original = inodeOf(dir + "/IMG.JPG");
        // Identical bytes: the file there stands for the download and is
        // kept as it is (not replaced, so nothing may later remove it as ours).
        auto saved = savedAs(dir, QStringLiteral("IMG.JPG"), "old photo");
        QCOMPARE(saved.savedFilename, QStringLiteral("IMG.JPG"));
        QVERIFY(!saved.newFile);
        QCOMPARE(inodeOf(dir + "/IMG.JPG"), original);
        QCOMPARE(entries(dir), QStringList({"IMG.JPG"}));

        // Different bytes: the existing file is kept, the new one numbered.
        saved = savedAs(dir, QStringLiteral("IMG.JPG"), "new photo");
        QCOMPARE(saved.savedFilename, QStringLiteral("IMG_1.JPG"));
        QVERIFY(saved.newFile);
        saved = savedAs(dir, QStringLiteral("IMG.JPG"), "third photo");
        QCOMPARE(saved.savedFilename, QStringLiteral("IMG_2.JPG"));
        // The same bytes as an earlier copy: that copy stands for it, no _3.
        saved = savedAs(dir, QStringLiteral("IMG.JPG"), "new photo");
        QCOMPARE(saved.savedFilename, QStringLiteral("IMG_1.JPG"));
        QVERIFY(!saved.newFile);
        // Same size, other bytes: not identical.
        saved = savedAs(dir, QStringLiteral("IMG.JPG"), "old phot0");
        QCOMPARE(saved.savedFilename, QStringLiteral("IMG_3.JPG"));

        QCOMPARE(contents(dir + "/IMG.JPG"), QByteArray("old photo"));
        QCOMPARE(contents(dir + "/IMG_1.JPG"), QByteArray("new photo"));
        QCOMPARE(contents(dir + "/IMG_2.JPG"), QByteArray("third photo"));
        QCOMPARE(entries(dir), QStringList({"IMG.JPG", "IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"}));

        put(dir + "/README", "a");
        QCOMPARE(save(dir, QStringLiteral("README"), "b").result->savedFilename, QStringLiteral("README_1"));
        put(dir + "/.profile", "a");
        QCOMPARE(save(dir, QStringLiteral(".profile"), "b").result->savedFilename, QStringLiteral(".profile_1"));
    }

    void whatStandsAtTheNameIsNeverReplaced()
    {
        // A link to a file of the same bytes is not that file.
        put(dir + "/real.jpg", "bytes");
        QVERIFY(QFile::link(dir + "/real.jpg", dir + "/IMG.JPG"));
        QCOMPARE(save(dir, QStringLiteral("IMG.JPG"), "bytes").result->savedFilename, QStringLiteral("IMG_1.JPG"));
        QVERIFY(QFileInfo(dir + "/IMG.JPG").isSymLink());
        // Nor is a folder of that name.
        QVERIFY(QDir(dir).mkdir(QStringLiteral("DCIM.JPG")));
        QCOMPARE(save(dir, QStringLiteral("DCIM.JPG"), "x").result->savedFilename, QStringLiteral("DCIM_1.JPG"));
        QVERIFY(QFileInfo(dir + "/DCIM.JPG").isDir());
    }

    // Runs that save one name into one folder at the same moment (two
    // devices, two processes) each keep their own file, whatever the file
    // system lets a writer use to take a name.
    void simultaneousRunsKeepEachOthersFiles_data()
    {
        QTest::addColumn<int>("placing");
        QTest::newRow("no-replace rename") << int(SafeFileWriter::Placing::Native);
        QTest::newRow("no such rename: hard link") << int(SafeFileWriter::Placing::Link);
        QTest::newRow("neither: the folder's lock") << int(SafeFileWriter::Placing::FolderLock);
    }
    void simultaneousRunsKeepEachOthersFiles()
    {
        QFETCH(int, placing);
        const PathChoice named(true);
        SafeFileWriter::setPlacing(SafeFileWriter::Placing(placing));
        const auto restore = qScopeGuard([] { SafeFileWriter::setPlacing(SafeFileWriter::Placing::Native); });
        constexpr int Runs = 8;
        for (int round = 0; round < 25; ++round) {
            const QString folder = dir + QStringLiteral("/round%1").arg(round);
            QVERIFY(QDir().mkpath(folder));
            // Each run has its bytes written; all of them then name their file at once.
            std::vector<std::unique_ptr<SafeFileWriter>> writers;
            for (int run = 0; run < Runs; ++run) {
                writers.push_back(std::make_unique<SafeFileWriter>());
                const QByteArray bytes = "photo of run " + QByteArray::number(run);
                QVERIFY(!writers.back()->open(folder, QStringLiteral("IMG_0001.JPG")));
                QVERIFY(!writers.back()->write(bytes.constData(), bytes.size()));
            }
            std::barrier start(Runs);
            std::vector<ic::DownloadResult> results(Runs);
            std::vector<bool> failed(Runs, false);
            std::vector<std::thread> threads;
            for (int run = 0; run < Runs; ++run) {
                threads.emplace_back([&, run] {
                    start.arrive_and_wait();
                    failed[size_t(run)] = writers[size_t(run)]->commit(&results[size_t(run)]).has_value();
                });
            }
            for (auto &thread : threads)
                thread.join();
            QSet<QString> names;
            for (int run = 0; run < Runs; ++run) {
                QVERIFY(!failed[size_t(run)]);
                const ic::DownloadResult &r = results[size_t(run)];
                QVERIFY(r.newFile);
                names.insert(r.savedFilename);
                QCOMPARE(contents(folder + u'/' + r.savedFilename), "photo of run " + QByteArray::number(run));
            }
            QCOMPARE(names.size(), Runs);
            // No temporary name is left, and no file was replaced.
            QCOMPARE(entries(folder).size(), Runs);
        }
    }

    // A check that fails removes only the download's own file: another run
    // may have put its own under the name since.
    void onlyTheSavedFileIsRemoved()
    {
        const ic::DownloadResult saved = savedAs(dir, QStringLiteral("IMG.JPG"), "ours");
        QVERIFY(saved.fileIdentity);
        // Someone moved the copy away; another run then saved its own under the name.
        QVERIFY(QFile::rename(dir + "/IMG.JPG", dir + "/moved.JPG"));
        put(dir + "/IMG.JPG", "another run's verified copy");
        QVERIFY(!ic::removeSavedFile(dir, saved));
        QCOMPARE(contents(dir + "/IMG.JPG"), QByteArray("another run's verified copy"));
        QVERIFY(QFile::remove(dir + "/moved.JPG"));

        const ic::DownloadResult own = savedAs(dir, QStringLiteral("OWN.JPG"), "own");
        ic::DownloadResult kept = own;
        kept.newFile = false; // a file that stood there already is not the download's
        QVERIFY(!ic::removeSavedFile(dir, kept));
        QVERIFY(QFile::exists(dir + "/OWN.JPG"));
        QVERIFY(ic::removeSavedFile(dir, own));
        QVERIFY(!QFile::exists(dir + "/OWN.JPG"));
        QVERIFY(!ic::removeSavedFile(dir, own));
        QCOMPARE(entries(dir), QStringList{"IMG.JPG"});
    }

    void hostileNamesStayInTheFolder()
    {
        QDir(dir).mkdir(QStringLiteral("inner"));
        const QString inner = dir + "/inner";
        for (const QString &name : {QStringLiteral("../x"), QStringLiteral(".."), QStringLiteral("a/b"), QString(),
                                    QStringLiteral("/tmp/evil")}) {
            const auto saved = save(inner, name, name.toUtf8() + "!");
            QVERIFY2(saved.result, qPrintable(name));
            QVERIFY(!saved.result->savedFilename.contains(u'/'));
        }
        QCOMPARE(entries(dir), QStringList({"inner"}));
        QCOMPARE(entries(inner), QStringList({".._x", "_tmp_evil", "a_b", "ohne_namen", "ohne_namen_1"}));
    }

    void abandonedWriteLeavesNothing_data() { addPathColumn(); }
    void abandonedWriteLeavesNothing()
    {
        QFETCH(bool, named);
        PathChoice path(named);
        put(dir + "/IMG.JPG", "keep me");
        {
            SafeFileWriter w;
            QVERIFY(!w.open(dir, QStringLiteral("IMG.JPG")));
            QCOMPARE(w.isUnnamed(), !named);
            QVERIFY(!w.write("partial", 7));
            // Only a temporary name shows while the bytes arrive.
            QCOMPARE(entries(dir).size(), named ? 2 : 1);
            w.abandon();
            QCOMPARE(entries(dir), QStringList({"IMG.JPG"}));
            ic::DownloadResult r;
            QVERIFY(w.commit(&r)); // nothing left to commit
            QVERIFY(w.write("x", 1));
        }
        {
            SafeFileWriter w; // dropped without a commit
            QVERIFY(!w.open(dir, QStringLiteral("IMG.JPG")));
            QVERIFY(!w.write("partial", 7));
        }
        {
            SafeFileWriter w; // a write that cannot be made abandons the file
            QVERIFY(!w.open(dir, QStringLiteral("IMG.JPG")));
            QVERIFY(w.write("x", -5));
            ic::DownloadResult r;
            QVERIFY(w.commit(&r));
        }
        QCOMPARE(entries(dir), QStringList({"IMG.JPG"}));
        QCOMPARE(contents(dir + "/IMG.JPG"), QByteArray("keep me"));
    }

    void destinationThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("expectedText");
        QTest::newRow("a file where the folder should be") << "blocker/sub" << "Not a directory";
        QTest::newRow("the folder is a file") << "blocker" << "Not a directory";
        QTest::newRow("missing folder") << "missing" << "No such file or directory";
        QTest::newRow("no folder at all") << "" << "No destination folder";
    }
    void destinationThatCannotBeWritten()
    {
        QFETCH(QString, target);
        QFETCH(QString, expectedText);
        put(dir + "/blocker", "a file");
        const QString folder = target.isEmpty() ? QString() : dir + "/" + target;
        const auto saved = save(folder, QStringLiteral("IMG.JPG"), "bytes");
        QVERIFY(!saved.result);
        QVERIFY2(saved.error->localizedDescription.contains(expectedText), qPrintable(saved.error->localizedDescription));
        if (!target.isEmpty())
            QVERIFY(saved.error->localizedDescription.contains(folder));
        // Nor can such a folder be flushed.
        const auto flushed = ic::syncFolder(folder);
        QVERIFY(flushed);
        QVERIFY2(flushed->localizedDescription.contains(expectedText), qPrintable(flushed->localizedDescription));
        QCOMPARE(entries(dir), QStringList({"blocker"}));
        QCOMPARE(contents(dir + "/blocker"), QByteArray("a file"));
    }

    void fileFilledThroughItsDescriptor_data() { addPathColumn(); }
    void fileFilledThroughItsDescriptor()
    {
        QFETCH(bool, named);
        PathChoice path(named);
        SafeFileWriter w;
        QVERIFY(!w.open(dir, QStringLiteral("clip.mov")));
        QVERIFY(w.fd() >= 0);
        QCOMPARE(::write(w.fd(), "0123456789", 10), ssize_t(10));
        QVERIFY(!w.rehashWrittenFile());
        ic::DownloadResult r;
        QVERIFY(!w.commit(&r));
        QCOMPARE(r.byteCount, 10);
        QCOMPARE(ic::hashFile(dir + "/clip.mov"), std::optional<std::uint64_t>(r.contentHash));
        QCOMPARE(w.fd(), -1);
        QCOMPARE(ic::hashFile(dir + "/absent"), std::nullopt);
    }

    // A writer killed mid-write leaves nothing under any name where the file
    // system has unnamed files; elsewhere its temporary file is removed by
    // the next clean-up, in the folder and the subfolders a run makes.
    void killedWriterLeavesNoPartialFile_data() { addPathColumn(); }
    void killedWriterLeavesNoPartialFile()
    {
        QFETCH(bool, named);
        QVERIFY(QDir(dir).mkpath(QStringLiteral("2024/03/deeper")));
        QVERIFY(QDir(dir).mkpath(QStringLiteral("Urlaub")));
        const QStringList folders{"", "/2024", "/2024/03", "/Urlaub"};
        for (const QString &folder : folders)
            killWriterMidWrite(dir + folder, QStringLiteral("IMG.JPG"), named);
        if (QTest::currentTestFailed())
            return;
        const auto temporaries = [&] {
            QStringList found;
            for (const QString &folder : folders + QStringList{"/2024/03/deeper"}) {
                for (const QString &name : entries(dir + folder))
                    if (ic::isTemporaryFileName(name))
                        found.append(folder + '/' + name);
            }
            return found;
        };
        QCOMPARE(temporaries().size(), named ? 4 : 0);
        QCOMPARE(ic::removeAbandonedFiles(dir, 2), named ? 4 : 0);
        QCOMPARE(temporaries(), QStringList());
        QCOMPARE(entries(dir), QStringList({"2024", "Urlaub"}));
        QCOMPARE(entries(dir + "/2024/03"), QStringList({"deeper"}));
    }

    // Only files that a killed writer left are removed: never one a live
    // writer holds, nor one of another name, nor anything below the depth.
    void cleanUpRemovesOnlyAbandonedFiles()
    {
        PathChoice path(true);
        killWriterMidWrite(dir, QStringLiteral("A.JPG"), true);
        QVERIFY(QDir(dir).mkpath(QStringLiteral("1/2/3")));
        killWriterMidWrite(dir + "/1/2/3", QStringLiteral("B.JPG"), true);
        if (QTest::currentTestFailed())
            return;
        const QString deepLeftover = entries(dir + "/1/2/3").value(0);
        QVERIFY(ic::isTemporaryFileName(deepLeftover));

        SafeFileWriter live;
        QVERIFY(!live.open(dir, QStringLiteral("C.JPG")));
        QVERIFY(!live.write("still arriving", 14));
        put(dir + "/.zelk-1234567.part", "not our pattern");          // seven letters
        put(dir + "/.zelk-abcdef_1.part", "a device's file, numbered"); // saved from a device
        put(dir + "/elsewhere.part", "x");
        QVERIFY(QDir(dir).mkdir(QStringLiteral(".zelk-folder.part")));
        QVERIFY(QFile::link(dir + "/elsewhere.part", dir + "/.zelk-linkAB.part"));
        QVERIFY(QDir(dir).mkdir(QStringLiteral(".zelk-dirABC.part")));

        QCOMPARE(ic::removeAbandonedFiles(dir, 2), 1);
        QStringList left = entries(dir);
        const QStringList kept{".zelk-1234567.part", ".zelk-abcdef_1.part", ".zelk-dirABC.part",
                               ".zelk-folder.part", ".zelk-linkAB.part", "1", "elsewhere.part"};
        QCOMPARE(left.removeIf([&](const QString &name) { return kept.contains(name); }), kept.size());
        QCOMPARE(left.size(), 1); // the live writer's file
        QVERIFY(ic::isTemporaryFileName(left.at(0)));
        QCOMPARE(entries(dir + "/1/2/3"), QStringList{deepLeftover});
        QVERIFY(QFileInfo(dir + "/.zelk-linkAB.part").isSymLink());

        // The live writer still finishes its file; its name was never taken from it.
        ic::DownloadResult r;
        QVERIFY(!live.commit(&r));
        QCOMPARE(contents(dir + "/C.JPG"), QByteArray("still arriving"));
        QCOMPARE(ic::removeAbandonedFiles(dir, 2), 0);
        QCOMPARE(ic::removeAbandonedFiles(dir + "/1", 2), 1);
        QCOMPARE(ic::removeAbandonedFiles(dir + "/missing", 2), 0);
    }
};

QTEST_GUILESS_MAIN(TestSafeFileWriter)
#include "tst_safefilewriter.moc"
