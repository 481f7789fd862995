#include "gphoto_fixture.h"

#include "core/Attachment.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/gphoto/GPhotoBrowser.h"

#include <QDirIterator>
#include <QTest>

using namespace gphototest;

namespace {

constexpr int Timeout = 30000;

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
        for (QDirIterator it(card.path(QStringLiteral("DCIM")), QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            const QString path = it.next();
            if (!path.endsWith(QLatin1String(".txt")))
                hashes.insert(QFileInfo(path).fileName(), *ic::hashFile(path));
        }

        ic::gphoto::BrowserOptions options;
        options.watchSystem = false;
        options.mountTable = destination.filePath(QStringLiteral("no-mounts"));
        options.usbDetector = std::make_shared<OneDevice>(ic::gphoto::DetectedDevice{
            {QStringLiteral("05ac:12a8:SERIAL1"), QStringLiteral("iPhone"), QStringLiteral("SERIAL1")},
            {QStringLiteral("Directory Browse"), card.port()}});
        auto manager = DeviceManager::create(ic::gphoto::GPhotoBrowser::create(options));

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
        transfer.folderMode = FolderMode::yearOnly;
        auto run = engine->start(library->items(), transfer);
        QVERIFY(QTest::qWaitFor([&run] { return run.isReady(); }, Timeout));

        for (const auto &job : engine->jobs())
            QCOMPARE(job->state(), TransferJob::State::deletedFromDevice);
        QCOMPARE(engine->transferredBytes(), engine->totalBytes());
        QTRY_VERIFY(library->items().isEmpty()); // at the library's next step

        const QString year = card.mtime.toString(QStringLiteral("yyyy"));
        for (auto it = hashes.constBegin(); it != hashes.constEnd(); ++it)
            QCOMPARE(ic::hashFile(destination.filePath(year + u'/' + it.key())), it.value());
        QStringList left;
        for (QDirIterator it(card.path(QStringLiteral("DCIM")), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            left.append(QFileInfo(it.next()).fileName());
        QCOMPARE(left, QStringList{"notes.txt"});
    }
};

QTEST_GUILESS_MAIN(TestGPhotoEndToEnd)
#include "tst_gphoto_endtoend.moc"
