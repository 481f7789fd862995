/*
 * Tests attachCamera, which moves the connected camera's delegate role from the DeviceManager to
 * the rig's MediaLibrary and points the TransferEngine at that library and camera. Before each
 * test, init loads the simulated camera with three numbered files and completes its catalogue. It
 * then connects the camera through the manager and checks that the manager holds the delegate
 * role. The tests cover the notifications and catalogue replay that a bind causes, rebinding, a
 * failed bind that changes nothing, and device errors that still reach the manager. cleanup
 * releases engine, manager and rig in that order, then polls for up to 5000 ms until CatalogueRig
 * reports no flush task.
 */
#include "catalogue_fixture.h"

#include "core/Attachment.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include <QSignalSpy>
#include <QTest>

// The detail view's binding of its library and engine to the connected camera.
class TestMediaLibraryAttachment : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void bindsLibraryAndEngine();
    void bindingAgainStartsAfresh();
    void unknownDeviceBindsNothing();
    void deviceErrorsStillReachTheManager();

private:
    std::unique_ptr<CatalogueRig> m_rig;
    std::shared_ptr<DeviceManager> m_manager;
    std::shared_ptr<TransferEngine> m_engine;
    // The id that init expects the manager to know as a raw device, and that the tests pass to
    // attachCamera.
    const QString m_id = QStringLiteral("sim-0001");
};

void TestMediaLibraryAttachment::init()
{
    m_rig = std::make_unique<CatalogueRig>();
    m_rig->camera->addItems(m_rig->numberedFiles(0, 3));
    m_rig->camera->completeCatalogue();
    m_manager = DeviceManager::create(m_rig->service.browser());
    m_engine = TransferEngine::create();
    // Lets the service finish its pending work before the manager is asked for the device by id.
    QVERIFY(m_rig->service.waitForIdle());
    QVERIFY(m_manager->rawDevice(m_id));
    // Connects whichever device is listed first; the rawDevice check above is what ties this to
    // m_id.
    m_manager->connect(m_manager->devices().first());
    QVERIFY(m_rig->service.waitForIdle());
    // Until attachCamera runs, the manager is the camera's delegate; the tests check that
    // attaching takes this role over.
    QCOMPARE(m_rig->camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(m_manager));
}

void TestMediaLibraryAttachment::cleanup()
{
    m_engine.reset();
    m_manager.reset();
    m_rig.reset();
    QTRY_VERIFY_WITH_TIMEOUT(CatalogueRig::noFlushTask(), 5000);
}

void TestMediaLibraryAttachment::bindsLibraryAndEngine()
{
    MediaLibrary &library = *m_rig->library;
    NotificationLog log(library);
    QVERIFY(attachCamera(*m_manager, m_id, m_rig->library, m_engine));

    // Binding resets the library before any catalogue arrives, so these four notify at once in
    // this order, and loading is left switched on.
    QCOMPARE(log.names(), (QStringList{"items", "thumbnailCache", "totalDiscovered", "isLoading"}));
    QVERIFY(library.isLoading());
    const auto camera = std::static_pointer_cast<ic::CameraDevice>(m_rig->camera);
    QCOMPARE(library.device(), camera);
    QCOMPARE(m_rig->camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(m_rig->library));
    QCOMPARE(m_engine->library(), m_rig->library);
    QCOMPARE(m_engine->device(), camera);

    // The camera replays its catalogue to its new delegate.
    QVERIFY(m_rig->service.waitForIdle());
    // The replay ends loading with all three files from init both listed and counted.
    QVERIFY(!library.isLoading());
    QCOMPARE(library.items().size(), 3);
    QCOMPARE(library.totalDiscovered(), 3);
}

void TestMediaLibraryAttachment::bindingAgainStartsAfresh()
{
    MediaLibrary &library = *m_rig->library;
    QVERIFY(attachCamera(*m_manager, m_id, m_rig->library, m_engine));
    QVERIFY(m_rig->service.waitForIdle());
    QCOMPARE(library.items().size(), 3);

    NotificationLog log(library);
    QVERIFY(attachCamera(*m_manager, m_id, m_rig->library, m_engine));
    // The second bind empties the list at once, before the camera replays anything.
    QVERIFY(library.items().isEmpty());
    QVERIFY(m_rig->service.waitForIdle());
    QCOMPARE(library.items().size(), 3);
    QCOMPARE(library.totalDiscovered(), 3);
    // Replaying the same three files leaves three raw entries, not six, because the rebind started
    // from an empty library.
    QCOMPARE(library.rawFiles().size(), 3);
    // Reset (four), then one file at a time, then the step at completion and the end of loading.
    QCOMPARE(log.withoutDiscovered(), (QStringList{"items", "thumbnailCache", "isLoading", "items", "isLoading"}));
}

void TestMediaLibraryAttachment::unknownDeviceBindsNothing()
{
    MediaLibrary &library = *m_rig->library;
    QVERIFY(attachCamera(*m_manager, m_id, m_rig->library, m_engine));
    QVERIFY(m_rig->service.waitForIdle());

    const auto other = TransferEngine::create();
    NotificationLog log(library);
    // A bind to an id the manager does not know returns false and emits nothing. The library keeps
    // its earlier binding, and the fresh engine stays without library or device.
    QVERIFY(!attachCamera(*m_manager, QStringLiteral("no-such-device"), m_rig->library, other));
    QVERIFY(log.names().isEmpty());
    QCOMPARE(library.items().size(), 3);
    QVERIFY(!library.isLoading());
    QCOMPARE(library.device(), std::static_pointer_cast<ic::CameraDevice>(m_rig->camera));
    QCOMPARE(m_rig->camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(m_rig->library));
    QVERIFY(!other->library());
    QVERIFY(!other->device());
}

// The library holds the camera's delegate role once bound, yet an error the
// device reports is the manager's to publish: without it a view waits on a
// catalogue that never comes, with nothing to say why.
void TestMediaLibraryAttachment::deviceErrorsStillReachTheManager()
{
    QVERIFY(attachCamera(*m_manager, m_id, m_rig->library, m_engine));
    QVERIFY(m_rig->service.waitForIdle());
    QCOMPARE(m_rig->camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(m_rig->library));
    QSignalSpy changed(m_manager.get(), &DeviceManager::lastErrorChanged);

    m_rig->camera->sendDeviceError(QStringLiteral("Photo Mounter is using this device."));
    QVERIFY(m_rig->service.waitForIdle());
    // The manager may publish after the idle wait returns, so the count is polled.
    QTRY_COMPARE(changed.size(), 1);
    // A device error is published exactly as the camera sent it.
    QCOMPARE(m_manager->lastError(), QStringLiteral("Photo Mounter is using this device."));

    // The session error is set before the open request so that the request fails. The manager
    // publishes that failure with a fixed prefix, unlike a plain device error.
    m_rig->camera->setSessionError(QStringLiteral("The device could not be opened."));
    m_rig->camera->requestOpenSession();
    QVERIFY(m_rig->service.waitForIdle());
    QTRY_COMPARE(changed.size(), 2);
    QCOMPARE(m_manager->lastError(), QStringLiteral("Verbindung fehlgeschlagen: The device could not be opened."));
    // The library keeps its role.
    QCOMPARE(m_rig->camera->delegate(), std::static_pointer_cast<ic::DeviceDelegate>(m_rig->library));
}

QTEST_MAIN(TestMediaLibraryAttachment)
#include "tst_medialibrary_attachment.moc"
