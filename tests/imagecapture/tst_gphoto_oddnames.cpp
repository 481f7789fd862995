// Names a device may report that are unsafe or odd as file names here,
// through libgphoto2's PTP driver and the whole core: each file is copied
// whole into the destination and nowhere else, then deleted from the device.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include <QDirIterator>
#include <QTest>

using namespace gphototest;

class TestGPhotoOddNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void everyFileLandsInsideTheDestination()
    {
        PtpIpPeer peer;
        // Names with path steps, separators, dot names, an empty name, a newline, 300 characters,
        // a pair differing only in case, a leading dash, a hidden name, spaces and a backslash.
        const std::vector<std::string> names = {
            "../../evil.JPG", "a/b.JPG", "..", ".", "", "IMG\n1.JPG", std::string(300, 'x') + ".JPG", "img.jpg",
            "IMG.JPG", "-rf.JPG", ".hidden.JPG", " spaced .JPG", "back\\slash.JPG", "IMG_0001.JPG"};
        QList<QByteArray> originals;
        // Each file's length is 1000 plus its seed and its bytes follow that seed, so no two
        // originals are equal and each can be matched whatever name it is saved under.
        uint32_t seed = 1;
        const auto add = [&](const std::string &folder, const std::string &name) {
            PtpIpPeer::File file;
            file.name = name;
            file.data = PtpIpPeer::patternBytes(1000 + seed, seed);
            ++seed;
            originals.append(QByteArray(reinterpret_cast<const char *>(file.data.data()), qsizetype(file.data.size())));
            peer.addFile(folder, file);
        };
        for (const auto &name : names)
            add("DCIM/100APPLE", name);
        // Same name as a file in 100APPLE; both must be saved, so neither overwrites the other.
        add("DCIM/101APPLE", "IMG_0001.JPG"); // the same name in another folder
        QVERIFY(peer.start());
        // Only folder objects are expected to remain on the peer once every file has been deleted.
        const size_t folders = 3;

        AttachedCamera attached(QString::fromStdString(peer.model()), QString::fromStdString(peer.portPath()));
        const auto &library = attached.library;
        const auto &engine = attached.engine;
        QTRY_VERIFY_WITH_TIMEOUT(!library->isLoading(), 30000);
        QCOMPARE(library->items().size(), originals.size());

        QTemporaryDir root;
        const QString destination = root.filePath(QStringLiteral("photos/dest"));
        QVERIFY(QDir().mkpath(destination));
        TransferOptions options;
        options.destinationURL = destination;
        options.deleteFromDeviceAfterTransfer = true;
        // yearMonth puts files in subfolders of the destination, so the walk below recurses.
        options.folderMode = FolderMode::yearMonth;
        auto run = engine->start(library->items(), options);
        QVERIFY(QTest::qWaitFor([&run] { return run.isReady(); }, 60000));

        // Every job must reach deletedFromDevice; a failure message shows the file's name and its
        // error.
        for (const auto &job : engine->jobs())
            QVERIFY2(job->state() == TransferJob::State::deletedFromDevice,
                     qPrintable(job->item().filename + u' ' + job->errorMessage().value_or(QString())));
        QCOMPARE(peer.objectCount(), folders);

        QList<QByteArray> saved;
        // Walks the whole temporary root, hidden files included, so a file written beside or above
        // the destination is caught too.
        for (QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            QVERIFY2(path.startsWith(destination + u'/'), qPrintable(path));
            QVERIFY2(!QFileInfo(path).fileName().contains(u'\n'), qPrintable(path));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            saved.append(file.readAll());
        }
        // Sorted, the lists compare as multisets: each original saved exactly once and nothing
        // else on disk.
        std::sort(originals.begin(), originals.end());
        std::sort(saved.begin(), saved.end());
        QVERIFY(saved == originals);
    }

    // An object whose info carries no name, or an empty one: libgphoto2
    // calls the first "<none>". Each is listed, and saved whole, under a name
    // that says it had none and, by its extension, what it is.
    void objectsWithoutNames()
    {
        PtpIpPeer peer;
        PtpIpPeer::File photo;
        // Only addresses the object on the peer; its object info goes out without any name.
        photo.name = "IMG_0007.JPG"; // the peer's own handle for it; not sent
        photo.infoWithoutName = true;
        photo.data = PtpIpPeer::patternBytes(3000, 7);
        peer.addFile("DCIM/100APPLE", photo);
        PtpIpPeer::File movie;
        // An empty name given outright; its MOV format is what the listed name's extension must
        // show.
        movie.name = "";
        movie.format = PtpIpPeer::FormatMov;
        movie.data = PtpIpPeer::patternBytes(5000, 8);
        peer.addFile("DCIM/101APPLE", movie);
        QVERIFY(peer.start());

        AttachedCamera attached(QString::fromStdString(peer.model()), QString::fromStdString(peer.portPath()));
        QTRY_VERIFY_WITH_TIMEOUT(!attached.library->isLoading(), 30000);
        QStringList names;
        for (const auto &item : attached.library->items())
            names.append(item.filename);
        names.sort();
        // Sorted, the names read "Unnamed 1.JPG" and "Unnamed 2.MOV": each is numbered, and its
        // extension comes from its format.
        QCOMPARE(names, QStringList({QStringLiteral("Unnamed 1.JPG"), QStringLiteral("Unnamed 2.MOV")}));

        QTemporaryDir destination;
        TransferOptions options;
        options.destinationURL = destination.path();
        auto run = attached.engine->start(attached.library->items(), options);
        QVERIFY(QTest::qWaitFor([&run] { return run.isReady(); }, 60000));
        for (const auto &item : attached.library->items()) {
            // Each item is looked up by its listed name directly in the destination directory.
            QFile saved(destination.filePath(item.filename));
            QVERIFY2(saved.open(QIODevice::ReadOnly), qPrintable(item.filename));
            // The extension selects the expected size and seed: JPG 3000 bytes with seed 7, MOV
            // 5000 bytes with seed 8.
            const auto expected = PtpIpPeer::patternBytes(item.filename.endsWith(QLatin1String(".JPG")) ? 3000 : 5000,
                                                          item.filename.endsWith(QLatin1String(".JPG")) ? 7 : 8);
            QVERIFY(saved.readAll() == QByteArray(reinterpret_cast<const char *>(expected.data()), qsizetype(expected.size())));
        }
    }
};

QTEST_GUILESS_MAIN(TestGPhotoOddNames)
#include "tst_gphoto_oddnames.moc"
