#include "imagecapture/SafeFileWriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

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

    void savesUnderItsName()
    {
        const QByteArray bytes(3 * 1024 * 1024 + 17, 'x');
        const auto saved = save(dir, QStringLiteral("IMG_1.JPG"), bytes);
        QVERIFY(saved.result);
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG_1.JPG"));
        QCOMPARE(saved.result->byteCount, bytes.size());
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

    void sameNameSeries()
    {
        put(dir + "/IMG.JPG", "old photo");
        // Identical bytes: replaced in place, no copy.
        auto saved = save(dir, QStringLiteral("IMG.JPG"), "old photo");
        QVERIFY(saved.result);
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG.JPG"));
        QCOMPARE(entries(dir), QStringList({"IMG.JPG"}));

        // Different bytes: the existing file is kept, the new one numbered.
        saved = save(dir, QStringLiteral("IMG.JPG"), "new photo");
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG_1.JPG"));
        saved = save(dir, QStringLiteral("IMG.JPG"), "third photo");
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG_2.JPG"));
        // The same bytes as an earlier copy: that copy is replaced, no _3.
        saved = save(dir, QStringLiteral("IMG.JPG"), "new photo");
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG_1.JPG"));
        // Same size, other bytes: not identical.
        saved = save(dir, QStringLiteral("IMG.JPG"), "old phot0");
        QCOMPARE(saved.result->savedFilename, QStringLiteral("IMG_3.JPG"));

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

    void abandonedWriteLeavesNothing()
    {
        put(dir + "/IMG.JPG", "keep me");
        {
            SafeFileWriter w;
            QVERIFY(!w.open(dir, QStringLiteral("IMG.JPG")));
            QVERIFY(!w.write("partial", 7));
            QCOMPARE(entries(dir).size(), 2); // the temporary file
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

    void fileFilledThroughItsDescriptor()
    {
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
};

QTEST_GUILESS_MAIN(TestSafeFileWriter)
#include "tst_safefilewriter.moc"
