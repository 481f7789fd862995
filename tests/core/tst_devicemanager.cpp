/*
 * Tests DeviceManager against the simulated image-capture service: which reported devices are
 * listed and how each record is built, removal, connecting, error reporting, and the manager's
 * lifetime while queued notifications are pending. init gives every test a fresh service and a
 * manager created from its browser; cleanup waits for the service to go idle, then releases the
 * manager before the service. Most tests change the simulated devices, wait for idle so that
 * queued reports are delivered, and then compare the manager's list with the signal counts
 * recorded by Spies.
 */
#include "core/DeviceManager.h"

#include "imagecapture/sim/SimService.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>

using ic::sim::DeviceSpec;
using ic::sim::SimService;

// Registers the optional text and the kind enum so that they can serve as test-data columns.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(ConnectedDevice::Kind)

namespace {

// Builds a device description in which id, name and serial can each be absent, so tests can report
// a device lacking any of them; by default it is named and has no serial.
DeviceSpec spec(const std::optional<QString> &id, const std::optional<QString> &name = QStringLiteral("iPhone"),
                const std::optional<QString> &serial = std::nullopt)
{
    DeviceSpec s;
    s.id = id;
    s.name = name;
    s.serialNumber = serial;
    return s;
}

// Counts every notification of the manager and checks it comes on the main thread.
struct Spies {
    // Each QSignalSpy counts one signal; the extra direct-connected slots run on the emitting
    // thread, so they catch an emission from any thread other than the application's.
    explicit Spies(DeviceManager *m)
        : devices(m, &DeviceManager::devicesChanged)
        , connected(m, &DeviceManager::connectedDeviceChanged)
        , scanning(m, &DeviceManager::isScanningChanged)
        , error(m, &DeviceManager::lastErrorChanged)
    {
        // Only the list, connection and error signals are checked for their thread;
        // isScanningChanged is counted but not checked.
        for (auto signal : {&DeviceManager::devicesChanged, &DeviceManager::connectedDeviceChanged,
                            &DeviceManager::lastErrorChanged}) {
            QObject::connect(m, signal, m, [this] {
                if (QThread::currentThread() != QCoreApplication::instance()->thread())
                    offMainThread = true;
            }, Qt::DirectConnection);
        }
    }
    QSignalSpy devices, connected, scanning, error;
    bool offMainThread = false;
};

// Device ids in list order, the order the tests compare against.
QStringList ids(const DeviceManager &m)
{
    QStringList result;
    for (const ConnectedDevice &d : m.devices())
        result << d.id;
    return result;
}

} // namespace

class TestDeviceManager : public QObject {
    Q_OBJECT

    std::unique_ptr<SimService> service;
    std::shared_ptr<DeviceManager> manager;

private Q_SLOTS:
    void init()
    {
        service = std::make_unique<SimService>();
        manager = DeviceManager::create(service->browser());
    }
    // Waiting for idle first means no queued report reaches a manager being released; the manager
    // goes before the service it was created from.
    void cleanup()
    {
        QVERIFY(service->waitForIdle());
        manager.reset();
        service.reset();
    }

    // Browsing starts once, inside create, with the device type mask 0x301.
    void browsesFromConstruction()
    {
        QVERIFY(manager->isScanning());
        QVERIFY(service->isBrowsing());
        QCOMPARE(service->browsedDeviceTypeMask(), 0x301u);
        QCOMPARE(service->startCalls(), 1);

        Spies spies(manager.get());
        // startScanning while already browsing must neither start the service again nor emit
        // isScanningChanged.
        manager->startScanning(); // the toolbar's Search: already browsing
        QCOMPARE(service->startCalls(), 1);
        QCOMPARE(spies.scanning.count(), 0);
    }

    // Devices that exist before the manager is created are still listed, in the order they were
    // added.
    void devicesPresentBeforeBrowsingAreListed()
    {
        SimService early;
        early.addCamera(spec(QStringLiteral("a")));
        early.addCamera(spec(QStringLiteral("b")));
        auto m = DeviceManager::create(early.browser());
        QVERIFY(early.waitForIdle());
        QCOMPARE(ids(*m), QStringList({"a", "b"}));
    }

    // The kind comes from a case-insensitive match of two words in the name, and a name with
    // neither word is a camera. A missing name is listed as Unbekannt, but an empty name stays
    // empty, and the serial is copied as given.
    void recordFromReport_data()
    {
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<std::optional<QString>>("serial");
        QTest::addColumn<QString>("listedName");
        QTest::addColumn<ConnectedDevice::Kind>("kind");

        using K = ConnectedDevice::Kind;
        const std::optional<QString> none;
        auto s = [](const char *t) { return std::optional<QString>(QString::fromUtf8(t)); };
        QTest::newRow("iPhone") << s("Anna's iPhone") << s("F2LX") << "Anna's iPhone" << K::iPhone;
        QTest::newRow("iPad in upper case") << s("IPAD PRO") << none << "IPAD PRO" << K::iPad;
        QTest::newRow("iPad in mixed case") << s("my iPaD") << none << "my iPaD" << K::iPad;
        QTest::newRow("iphone in lower case") << s("iphone 15") << none << "iphone 15" << K::iPhone;
        // When both words appear in the name, this row fixes which kind wins.
        QTest::newRow("both words: iPad wins") << s("iPhone to iPad adapter") << none << "iPhone to iPad adapter" << K::iPad;
        QTest::newRow("other camera") << s("Canon EOS R6") << none << "Canon EOS R6" << K::camera;
        QTest::newRow("no name") << none << none << "Unbekannt" << K::camera;
        QTest::newRow("empty name stays empty") << s("") << s("") << "" << K::camera;
    }
    void recordFromReport()
    {
        QFETCH(std::optional<QString>, name);
        QFETCH(std::optional<QString>, serial);
        QFETCH(QString, listedName);
        QFETCH(ConnectedDevice::Kind, kind);

        Spies spies(manager.get());
        // One report gives exactly one devicesChanged, emitted on the main thread, and the camera
        // object becomes reachable by its id.
        service->addCamera(spec(QStringLiteral("dev-1"), name, serial));
        QVERIFY(service->waitForIdle());
        QCOMPARE(spies.devices.count(), 1);
        QVERIFY(!spies.offMainThread);
        QCOMPARE(manager->devices().size(), 1);
        const ConnectedDevice &d = manager->devices().first();
        QCOMPARE(d, (ConnectedDevice{QStringLiteral("dev-1"), listedName, kind, serial}));
        QVERIFY(manager->rawDevice(QStringLiteral("dev-1")));
    }

    // A camera without an id and a device that is not a camera are both left out of the list and
    // of rawDevices, and no signal fires.
    void devicesThatAreNeverListed()
    {
        Spies spies(manager.get());
        auto noID = service->addCamera(spec(std::nullopt));
        auto scanner = service->addOtherDevice(spec(QStringLiteral("scanner"), QStringLiteral("Flatbed scanner")));
        QVERIFY(service->waitForIdle());
        QVERIFY(manager->devices().isEmpty());
        QVERIFY(manager->rawDevices().isEmpty());
        QCOMPARE(spies.devices.count(), 0);

        // A device that is no camera still gets a record, of kind `other`.
        QCOMPARE(DeviceManager::makeConnectedDevice(scanner)->kind, ConnectedDevice::Kind::other);
        // Without an id, makeConnectedDevice gives no record at all, not even one of kind other.
        QCOMPARE(DeviceManager::makeConnectedDevice(noID), std::nullopt);

        // Removing a device without identifier changes nothing and tells nobody.
        service->removeDevice(noID);
        QVERIFY(service->waitForIdle());
        QCOMPARE(spies.devices.count(), 0);
    }

    // Two cameras report the id x and the first is then reported again. The list keeps one entry
    // built from the first record, with its name, kind and missing serial, and devicesChanged
    // fires only once.
    void sameIdentifierListedOnceWithFirstRecord()
    {
        Spies spies(manager.get());
        auto first = service->addCamera(spec(QStringLiteral("x"), QStringLiteral("First iPhone")));
        auto second = service->addCamera(spec(QStringLiteral("x"), QStringLiteral("Canon"), QStringLiteral("SN")));
        service->reportAdded(first);
        QVERIFY(service->waitForIdle());
        QCOMPARE(spies.devices.count(), 1);
        QCOMPARE(manager->devices().size(), 1);
        QCOMPARE(manager->devices().first(),
                 (ConnectedDevice{QStringLiteral("x"), QStringLiteral("First iPhone"), ConnectedDevice::Kind::iPhone,
                                  std::nullopt}));
        // The camera object is that of the latest report.
        QCOMPARE(manager->rawDevice(QStringLiteral("x")), std::static_pointer_cast<ic::CameraDevice>(first));
    }

    void removal()
    {
        auto a = service->addCamera(spec(QStringLiteral("A")));
        auto b = service->addCamera(spec(QStringLiteral("B")));
        auto c = service->addCamera(spec(QStringLiteral("C")));
        QVERIFY(service->waitForIdle());
        // Connecting to A first lets the later removals show how a connected device and an
        // unconnected one differ.
        manager->connect(manager->devices().at(0));
        QVERIFY(service->waitForIdle());

        Spies spies(manager.get());
        service->removeDevice(b);
        QVERIFY(service->waitForIdle());
        QCOMPARE(ids(*manager), QStringList({"A", "C"}));
        QVERIFY(!manager->rawDevice(QStringLiteral("B")));
        // Removing an unconnected device emits devicesChanged only; the connection is left as it
        // is.
        QCOMPARE(spies.devices.count(), 1);
        QCOMPARE(spies.connected.count(), 0);

        // The connected device leaves the list and the connection in one step.
        QObject::connect(manager.get(), &DeviceManager::devicesChanged, manager.get(), [&] {
            // Runs inside devicesChanged, so the list must already lack A at the moment the signal
            // is emitted.
            QCOMPARE(ids(*manager), QStringList({"C"}));
        });
        service->removeDevice(a);
        QVERIFY(service->waitForIdle());
        QCOMPARE(ids(*manager), QStringList({"C"}));
        // The connection is cleared as part of the same removal, with exactly one
        // connectedDeviceChanged.
        QCOMPARE(manager->connectedDevice(), std::nullopt);
        QCOMPARE(spies.devices.count(), 2);
        QCOMPARE(spies.connected.count(), 1);
        QVERIFY(!spies.offMainThread);
    }

    // A device that was never listed still causes one devicesChanged when it is removed, while the
    // connection to A stays untouched.
    void removalOfUnlistedDeviceNotifiesOnce()
    {
        service->addCamera(spec(QStringLiteral("A")));
        QVERIFY(service->waitForIdle());
        manager->connect(manager->devices().first());
        QVERIFY(service->waitForIdle());

        Spies spies(manager.get());
        // Added and removed before the service runs either report.
        auto scanner = service->addOtherDevice(spec(QStringLiteral("never-listed")));
        service->removeDevice(scanner);
        QVERIFY(service->waitForIdle());
        QCOMPARE(ids(*manager), QStringList({"A"}));
        QCOMPARE(spies.devices.count(), 1);
        QCOMPARE(spies.connected.count(), 0);
        QCOMPARE(manager->connectedDevice()->id, QStringLiteral("A"));
    }

    // connect sets the connected device and makes the manager the camera's delegate at once; the
    // session request itself is carried out by the service later.
    void connectRequestsASession()
    {
        auto camera = service->addCamera(spec(QStringLiteral("A")));
        QVERIFY(service->waitForIdle());
        const ConnectedDevice device = manager->devices().first();

        Spies spies(manager.get());
        manager->connect(device);
        // Set at once, before the service answers.
        QCOMPARE(manager->connectedDevice(), device);
        QCOMPARE(spies.connected.count(), 1);
        // The manager is the delegate, so the camera's session and device errors reach it.
        QCOMPARE(camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(manager));
        QVERIFY(service->waitForIdle());
        QCOMPARE(camera->openSessionRequests(), 1);
        QCOMPARE(spies.error.count(), 0); // a session that opens changes nothing

        manager->connect(device); // again: a second request, set again
        QVERIFY(service->waitForIdle());
        QCOMPARE(camera->openSessionRequests(), 2);
        QCOMPARE(spies.connected.count(), 2);
        QCOMPARE(manager->lastError(), std::nullopt);
    }

    // B is removed after its record was taken, so that record is stale when connect is called with
    // it.
    void connectToVanishedDevice()
    {
        auto a = service->addCamera(spec(QStringLiteral("A")));
        auto b = service->addCamera(spec(QStringLiteral("B")));
        QVERIFY(service->waitForIdle());
        const ConnectedDevice recordA = manager->devices().at(0);
        const ConnectedDevice recordB = manager->devices().at(1);
        manager->connect(recordA);
        service->removeDevice(b);
        QVERIFY(service->waitForIdle());

        Spies spies(manager.get());
        manager->connect(recordB); // clicked before the view caught up
        // The stale connect sets lastError and emits only lastErrorChanged; A stays connected and
        // B is never asked for a session.
        QCOMPARE(manager->lastError(), std::optional<QString>(QStringLiteral("Device no longer available.")));
        QCOMPARE(spies.error.count(), 1);
        QCOMPARE(spies.connected.count(), 0);
        QCOMPARE(manager->connectedDevice(), recordA);
        QCOMPARE(b->openSessionRequests(), 0);
    }

    // A session that fails to open reports its message through lastError, prefixed, while the
    // connection stays set.
    void sessionAndDeviceErrors()
    {
        auto camera = service->addCamera(spec(QStringLiteral("A")));
        camera->setSessionError(QStringLiteral("Zeitüberschreitung beim Öffnen"));
        QVERIFY(service->waitForIdle());

        Spies spies(manager.get());
        manager->connect(manager->devices().first());
        QVERIFY(service->waitForIdle());
        QCOMPARE(manager->lastError(),
                 std::optional<QString>(QStringLiteral("Verbindung fehlgeschlagen: Zeitüberschreitung beim Öffnen")));
        QCOMPARE(spies.error.count(), 1);
        QCOMPARE(manager->connectedDevice()->id, QStringLiteral("A")); // stays set
        QCOMPARE(manager->devices().size(), 1);

        // A device error replaces lastError with its text exactly as given, without prefix.
        camera->sendDeviceError(QStringLiteral("USB reset"));
        QVERIFY(service->waitForIdle());
        QCOMPARE(manager->lastError(), std::optional<QString>(QStringLiteral("USB reset")));
        QCOMPARE(spies.error.count(), 2);
        QVERIFY(!spies.offMainThread);

        // Once the camera has another delegate, its errors no longer reach the manager.
        auto other = std::make_shared<ic::CameraDeviceDelegate>();
        camera->setDelegate(other);
        camera->sendDeviceError(QStringLiteral("later"));
        QVERIFY(service->waitForIdle());
        // The third error never reached the manager, so the count stays at two.
        QCOMPARE(spies.error.count(), 2);
    }

    // Removing the connected camera queues work that refers to the manager; the manager is
    // released before that work runs.
    void managerReleasedWhileNotificationsAreUnderWay()
    {
        auto camera = service->addCamera(spec(QStringLiteral("A")));
        QVERIFY(service->waitForIdle());
        manager->connect(manager->devices().first());
        // weak watches the manager without keeping it alive, so once the queue is drained it shows
        // that nothing still holds it.
        std::weak_ptr<DeviceManager> weak = manager;
        service->removeDevice(camera);
        manager.reset(); // the queued task keeps it alive until it has run
        QVERIFY(service->waitForIdle());
        QVERIFY(weak.expired());
        manager = DeviceManager::create(service->browser()); // for cleanup()
    }
};

QTEST_GUILESS_MAIN(TestDeviceManager)
#include "tst_devicemanager.moc"
