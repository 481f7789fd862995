/*
 * End-to-end tests that carry files from a fake device through DeviceManager, MediaLibrary and
 * TransferEngine into a temporary folder. A GPhotoBrowser gets a detector that reports one fixed
 * device, so the manager lists it. The manager then connects it, and attachCamera links the
 * device's catalogue to the library and the engine. The first test reads a folder card and checks
 * hashes, year folders and what stays on the card. The second reads a PTP/IP peer with deletion on
 * and off, and checks the bytes and the delete requests. Detection, loading and transfer finish
 * asynchronously, so every step waits under a timeout.
 */
#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "core/Attachment.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/gphoto/GPhotoBrowser.h"

#include <QDirIterator>
#include <QFile>
#include <QTest>

#include <map>
#include <tuple>

using namespace gphototest;

namespace {

// Milliseconds; bounds each wait for detection, catalogue loading and the transfer run.
constexpr int Timeout = 30000;

// Returns the same single device on every detect call, so the browser lists it without real USB
// hardware.
class OneDevice : public ic::gphoto::UsbDetector {
public:
    explicit OneDevice(ic::gphoto::DetectedDevice device)
        : m_device(std::move(device))
    {
    }
    std::vector<ic::gphoto::DetectedDevice> detect() override { return {m_device}; }

private:
    ic::gphoto::DetectedDevice m_device;
};

} // namespace

// The whole road of a file from a device through the core: the manager lists
// and connects the camera, the catalogue loads, the engine copies each file
// and deletes it from the device.
class TestGPhotoEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void transferWithDeletion()
    {
        FolderCard card;
        QTemporaryDir destination;
        QHash<QString, std::uint64_t> hashes; // of the originals, by name
        // Only non-text files are expected in the library (checked against its size below). Keying
        // by bare file name means equal names in different subfolders would collapse into one
        // entry.
        for (QDirIterator it(card.path(QStringLiteral("DCIM")), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".txt")))
                hashes.insert(QFileInfo(path).fileName(), *ic::hashFile(path));
        }

        ic::gphoto::BrowserOptions options;
        options.watchSystem = false;
        // A path in the destination folder that this test never creates.
        options.mountTable = destination.filePath(QStringLiteral("no-mounts"));
        options.usbDetector = std::make_shared<OneDevice>(ic::gphoto::DetectedDevice{
            {QStringLiteral("05ac:12a8:SERIAL1"), QStringLiteral("iPhone"), QStringLiteral("SERIAL1")},
            {QStringLiteral("Directory Browse"), card.port()}});
        auto manager = DeviceManager::create(ic::gphoto::GPhotoBrowser::create(options));

        // Detection runs on its own schedule; QTRY polls until exactly one device appears or the
        // timeout passes.
        QTRY_COMPARE_WITH_TIMEOUT(manager->devices().size(), 1, Timeout);
        const ConnectedDevice device = manager->devices().front();
        QCOMPARE(device.kind, ConnectedDevice::Kind::iPhone);
        manager->connect(device);

        // The detail view's attachment.
        auto camera = manager->rawDevice(device.id);
        QVERIFY(camera);
        auto library = MediaLibrary::create();
        auto engine = TransferEngine::create();
        QVERIFY(attachCamera(*manager, device.id, library, engine));
        QTRY_VERIFY_WITH_TIMEOUT(!library->isLoading(), Timeout);
        QCOMPARE(library->items().size(), hashes.size());
        QVERIFY(!manager->lastError());

        TransferOptions transfer;
        transfer.destinationURL = destination.path();
        transfer.deleteFromDeviceAfterTransfer = true;
        // yearOnly puts each copy under a folder named by its year. The check below takes that
        // year from card.mtime, so all card files are expected under one year.
        transfer.folderMode = FolderMode::yearOnly;
        auto run = engine->start(library->items(), transfer);
        QVERIFY(QTest::qWaitFor([&run] { return run.isReady(); }, Timeout));

        for (const auto &job : engine->jobs())
            QCOMPARE(job->state(), TransferJob::State::deletedFromDevice);
        QCOMPARE(engine->transferredBytes(), engine->totalBytes());
        // Items leave the library after the run reports ready, so this polls instead of checking
        // once.
        QTRY_VERIFY(library->items().isEmpty()); // at the library's next step

        const QString year = card.mtime.toString(QStringLiteral("yyyy"));
        for (auto it = hashes.constBegin(); it != hashes.constEnd(); ++it)
            QCOMPARE(ic::hashFile(destination.filePath(year + u'/' + it.key())), it.value());
        QStringList left;
        for (QDirIterator it(card.path(QStringLiteral("DCIM")), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            left.append(QFileInfo(it.next()).fileName());
        // Every copied file was deleted from the card, while notes.txt was never in the library
        // and so stays.
        QCOMPARE(left, QStringList{"notes.txt"});
    }

    void transferFromThePeer_data()
    {
        QTest::addColumn<bool>("deleting");
        QTest::newRow("deletion on") << true;
        QTest::newRow("deletion off") << false;
    }

    // The same road from the test peer, as a phone over the transport the
    // run names (PTP/IP or USB).
    void transferFromThePeer()
    {
        QFETCH(bool, deleting);
        PtpIpPeer peer;
        std::map<QString, QByteArray> originals;
        int seed = 0;
        // Three files in two folders, sized 70000 bytes, 1 MiB and 5 MiB plus 333 bytes. The seed
        // becomes 1, 2 and 3, so each file's pattern differs.
        for (const auto &[folder, name, size] : {std::tuple{"DCIM/100APPLE", "IMG_0001.JPG", 70000},
                                                 std::tuple{"DCIM/100APPLE", "IMG_0002.HEIC", 1 << 20},
                                                 std::tuple{"DCIM/101APPLE", "IMG_0003.MOV", (5 << 20) + 333}}) {
            PtpIpPeer::File file = PtpIpPeer::patternFile(name, size_t(size), uint32_t(++seed));
            originals[QString::fromLatin1(name)] =
                QByteArray(reinterpret_cast<const char *>(file.data.data()), qsizetype(file.data.size()));
            peer.addFile(folder, std::move(file));
        }
        // Counted before any transfer. With deletion on, the count must drop by exactly the three
        // files, while folders stay.
        const size_t objects = peer.objectCount();
        QVERIFY2(peer.start(), peer.errorString().c_str());
        QTemporaryDir destination;

        ic::gphoto::BrowserOptions options;
        options.watchSystem = false;
        options.mountTable = destination.filePath(QStringLiteral("no-mounts"));
        options.usbDetector = std::make_shared<OneDevice>(ic::gphoto::DetectedDevice{
            {QStringLiteral("05ac:12a8:SERIAL2"), QStringLiteral("iPhone"), QStringLiteral("SERIAL2")},
            {QString::fromStdString(peer.model()), QString::fromStdString(peer.portPath())}});
        auto manager = DeviceManager::create(ic::gphoto::GPhotoBrowser::create(options));
        QTRY_COMPARE_WITH_TIMEOUT(manager->devices().size(), 1, Timeout);
        const ConnectedDevice device = manager->devices().front();
        manager->connect(device);
        auto library = MediaLibrary::create();
        auto engine = TransferEngine::create();
        QVERIFY(attachCamera(*manager, device.id, library, engine));
        QTRY_VERIFY_WITH_TIMEOUT(!library->isLoading(), Timeout);
        QCOMPARE(size_t(library->items().size()), originals.size());

        TransferOptions transfer;
        transfer.destinationURL = destination.path();
        transfer.deleteFromDeviceAfterTransfer = deleting;
        // none saves every file directly in the destination, which is why each copy is found by
        // name alone below.
        transfer.folderMode = FolderMode::none;
        auto run = engine->start(library->items(), transfer);
        QVERIFY(QTest::qWaitFor([&run] { return run.isReady(); }, Timeout));
        for (const auto &job : engine->jobs())
            QCOMPARE(job->state(), deleting ? TransferJob::State::deletedFromDevice : TransferJob::State::done);
        for (const auto &[name, bytes] : originals) {
            QFile saved(destination.filePath(name));
            QVERIFY2(saved.open(QIODevice::ReadOnly), qPrintable(name));
            QVERIFY2(saved.readAll() == bytes, qPrintable(name));
        }
        // The folders stay; the files go only with deletion on, one request each.
        QCOMPARE(peer.objectCount(), deleting ? objects - originals.size() : objects);
        // Deletion off must send no DeleteObject request at all; deletion on sends one per file.
        QCOMPARE(peer.deleteRequests().size(), deleting ? originals.size() : size_t(0));
        manager.reset();
        PtpIpPeer::guardStandardInput();
    }
};

// A GUI-less main still runs the event loop that the QTRY and qWaitFor waits rely on.
QTEST_GUILESS_MAIN(TestGPhotoEndToEnd)
#include "tst_gphoto_endtoend.moc"
