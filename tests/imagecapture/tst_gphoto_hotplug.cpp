#include "gphoto_fixture.h"

#include "app/ContentView.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "browser/DeviceDetailView.h"
#include "core/DeviceManager.h"
#include "imagecapture/gphoto/DeviceAccess.h"
#include "imagecapture/gphoto/DeviceHolders.h"
#include "imagecapture/gphoto/GPhotoBrowser.h"

#include <umockdev.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <atomic>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Plugs fake USB devices in and out under umockdev, which stands in for sysfs,
// udev's events and the device nodes (the test runs with its library
// preloaded): the real udev monitor, libgphoto2's detection over libusb and
// the whole app see them as they would see a cable being plugged.

using namespace gphototest;
using ic::gphoto::BrowserOptions;
using ic::gphoto::GPhotoBrowser;
using ic::gphoto::GPhotoCamera;

namespace {

constexpr int Timeout = 30000;

const QString CouldNotOpen = QStringLiteral("The device could not be opened.");
const QString NoAccess = QStringLiteral(
    "This computer does not let you use the device. Unplug it and plug it in again while you are logged in at "
    "this computer's own screen. If that does not help, ask whoever looks after this computer to add you to the "
    "\"plugdev\" group.");

struct FakeUsbDevice {
    const char *vendor;
    const char *product;
    const char *serial;
    const char *name;
};

// A USB device as the kernel shows it in sysfs: its attributes, the uevent
// properties udev gives it, the raw descriptors that libusb reads from the
// `descriptors` attribute, and, unless told otherwise, its device node. One
// interface of class 6, subclass 1, protocol 1 (a still image camera that
// speaks PTP) with a bulk pair and an interrupt endpoint.
QByteArray sysfsRecord(const FakeUsbDevice &device, int bus, int dev, bool withNode = true)
{
    const QByteArray vendor(device.vendor), product(device.product);
    const QByteArray devpath = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb%1/%1-%2").arg(bus).arg(dev).toLatin1();
    const QByteArray node = QStringLiteral("bus/usb/%1/%2").arg(bus, 3, 10, QLatin1Char('0')).arg(dev, 3, 10, QLatin1Char('0')).toLatin1();
    // Descriptors are little-endian: 0x05ac is written "ac05".
    auto le = [](const QByteArray &id) { return id.mid(2, 2) + id.mid(0, 2); };
    const QByteArray descriptors =
        "1201" "0002" "000000" "40" + le(vendor) + le(product) + "0001" "010203" "01" // device: USB 2.0, one configuration
        + "0902" "2700" "01" "01" "00" "c0" "01" // configuration 1: 39 bytes with what follows, one interface
        + "0904" "00" "00" "03" "060101" "00"    // interface 0: three endpoints, class 6/1/1
        + "0705" "81" "02" "0002" "00"           // bulk in
        + "0705" "02" "02" "0002" "00"           // bulk out
        + "0705" "83" "03" "0800" "0a";          // interrupt in, for the device's events
    QByteArray record = "P: " + devpath + '\n';
    if (withNode)
        record += "N: " + node + '\n' + "E: DEVNAME=/dev/" + node + '\n';
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
              "E: PRODUCT=" + QByteArray::number(vendor.toInt(nullptr, 16), 16) + '/'
        + QByteArray::number(product.toInt(nullptr, 16), 16) + "/100\n"
        + "E: BUSNUM=" + node.mid(8, 3) + "\nE: DEVNUM=" + node.mid(12, 3) + "\nE: MAJOR=189\nE: MINOR="
        + QByteArray::number((bus - 1) * 128 + dev - 1) + '\n'
        + "A: busnum=" + QByteArray::number(bus) + "\nA: devnum=" + QByteArray::number(dev) + '\n'
        + "A: idVendor=" + vendor + "\nA: idProduct=" + product + '\n'
        + "A: bDeviceClass=00\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: speed=480\n"
        + "A: manufacturer=Maker\nA: product=" + device.name + "\nA: serial=" + device.serial + '\n'
        + "H: descriptors=" + descriptors + '\n';
    return record;
}

// Collects the warnings of the zelk.device category; the handler runs on
// whichever thread logs.
class DeviceWarnings {
public:
    DeviceWarnings()
    {
        current = this;
        m_previous = qInstallMessageHandler(&DeviceWarnings::handle);
    }
    ~DeviceWarnings()
    {
        qInstallMessageHandler(m_previous);
        current = nullptr;
    }
    QStringList messages() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        DeviceWarnings *self = current;
        if (self && type == QtWarningMsg && context.category && qstrcmp(context.category, "zelk.device") == 0) {
            QMutexLocker lock(&self->m_mutex);
            self->m_messages.append(message);
        }
        if (self && self->m_previous)
            self->m_previous(type, context, message);
    }

    static inline std::atomic<DeviceWarnings *> current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

// Nobody holds the device: no desktop mount to ask.
class NoHolders : public ic::gphoto::DeviceHolders {
public:
    std::optional<ic::gphoto::DeviceHolder> holderOf(const ic::gphoto::CameraAddress &) override { return {}; }
    bool release(const ic::gphoto::DeviceHolder &) override { return false; }
};

uid_t nobody()
{
    const passwd *entry = ::getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

// The whole process (every thread: glibc passes the change on) acts as
// another user while this lives; the saved user stays root to come back to.
class ActingAs {
public:
    explicit ActingAs(uid_t uid)
        : m_ok(::seteuid(uid) == 0)
    {
    }
    ~ActingAs()
    {
        if (m_ok && ::seteuid(0) != 0)
            qFatal("could not become root again");
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

} // namespace

class TestGPhotoHotplug : public QObject {
    Q_OBJECT

    UMockdevTestbed *m_testbed = nullptr;
    QTemporaryDir m_temp;
    QHash<QString, QString> m_plugged; // sysfs path -> device node in the test bed

    QString plug(const FakeUsbDevice &device, int bus, int dev, bool withNode = true)
    {
        const QByteArray record = sysfsRecord(device, bus, dev, withNode);
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(m_testbed, record.constData(), &error)) {
            qWarning("umockdev: %s", error ? error->message : "?");
            g_clear_error(&error);
            return {};
        }
        const QString syspath = QStringLiteral("/sys") + QString::fromLatin1(record.mid(3, record.indexOf('\n') - 3));
        umockdev_testbed_uevent(m_testbed, syspath.toUtf8().constData(), "add");
        m_plugged.insert(syspath, testbedPath(ic::gphoto::usbDeviceNode(QStringLiteral("usb:%1,%2").arg(bus).arg(dev))));
        return syspath;
    }

    void unplug(const QString &syspath)
    {
        // The kernel announces a departure while the device is still in sysfs;
        // the monitor's socket is read once this returns to the event loop.
        umockdev_testbed_uevent(m_testbed, syspath.toUtf8().constData(), "remove");
        remove(syspath);
    }

    void remove(const QString &syspath)
    {
        umockdev_testbed_remove_device(m_testbed, syspath.toUtf8().constData());
        QFile::remove(m_plugged.take(syspath)); // umockdev leaves the node behind
    }

    QString testbedPath(const QString &path) const
    {
        gchar *root = umockdev_testbed_get_root_dir(m_testbed);
        const QString full = QString::fromUtf8(root) + path;
        g_free(root);
        return full;
    }

private Q_SLOTS:
    void initTestCase()
    {
        isolateHome();
        m_testbed = umockdev_testbed_new();
        QVERIFY(m_testbed);
        // Asked once a test bed exists: it looks whether /sys is the test bed's.
        QVERIFY2(umockdev_in_mock_environment(),
                 "run this test with libumockdev-preload.so.0 in LD_PRELOAD (umockdev-wrapper does that)");
        // Another user must reach the fake nodes inside the test bed, make the
        // sockets through which umockdev stands in for udev's, and reach the
        // one it answers a node's requests on (it ends the process when it
        // cannot, even after a refused open).
        QVERIFY(::chmod(QFile::encodeName(testbedPath(QString())).constData(), 01777) == 0);
        QVERIFY(::chmod(QFile::encodeName(testbedPath(QStringLiteral("/ioctl/_default"))).constData(), 0666) == 0);
        QVERIFY(QFile(m_temp.filePath(QStringLiteral("mounts"))).open(QIODevice::WriteOnly));
    }

    void cleanup()
    {
        for (const QString &syspath : m_plugged.keys())
            remove(syspath);
        QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
    }

    void cleanupTestCase()
    {
        if (m_testbed)
            g_object_unref(m_testbed);
    }

    void hotPlugFollowsAddRemoveAdd_data()
    {
        QTest::addColumn<QByteArray>("vendor");
        QTest::addColumn<QByteArray>("product");
        QTest::addColumn<QByteArray>("serial");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("model");
        QTest::addColumn<ConnectedDevice::Kind>("kind");
        // No libgphoto2 driver knows this maker: the interface class alone makes it a camera.
        QTest::newRow("PTP camera") << QByteArray("1234") << QByteArray("5678") << QByteArray("CAM0001")
                                    << QByteArray("Test Camera") << QStringLiteral("USB PTP Class Camera")
                                    << ConnectedDevice::Kind::camera;
        // Known by its maker and product ids.
        QTest::newRow("iPhone") << QByteArray("05ac") << QByteArray("12a8") << QByteArray("00008030001A2B3C")
                                << QByteArray("iPhone") << QStringLiteral("Apple iPhone 5 (PTP mode)")
                                << ConnectedDevice::Kind::iPhone;
    }

    void hotPlugFollowsAddRemoveAdd()
    {
        QFETCH(QByteArray, vendor);
        QFETCH(QByteArray, product);
        QFETCH(QByteArray, serial);
        QFETCH(QByteArray, name);
        QFETCH(QString, model);
        QFETCH(ConnectedDevice::Kind, kind);
        const FakeUsbDevice device{vendor.constData(), product.constData(), serial.constData(), name.constData()};
        const QString id = QString::fromLatin1(vendor + ':' + product + ':' + serial);

        BrowserOptions options;
        options.mountTable = m_temp.filePath(QStringLiteral("mounts"));
        auto browser = GPhotoBrowser::create(options);
        auto manager = DeviceManager::create(browser);
        ContentView window(manager, &DeviceDetailView::create);
        window.show();
        QSignalSpy failures(manager.get(), &DeviceManager::lastErrorChanged);
        QTRY_VERIFY_WITH_TIMEOUT(browser->detections() >= 1, Timeout);
        QVERIFY2(!browser->isPolling(), "no udev monitor");
        QVERIFY(manager->devices().isEmpty());

        // Plugged in: listed once the settle delay after udev's event is over.
        QElapsedTimer clock;
        clock.start();
        const QString first = plug(device, 1, 5);
        QVERIFY(!first.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(manager->devices().size(), 1, Timeout);
        QVERIFY2(clock.elapsed() >= options.settleDelay.count(), qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(browser->detections(), 2);
        const ConnectedDevice listed = manager->devices().front();
        QCOMPARE(listed.id, id);
        QCOMPARE(listed.name, QString::fromLatin1(name));
        QCOMPARE(listed.kind, kind);
        QVERIFY(listed.serialNumber == QString::fromLatin1(serial));
        auto camera = std::dynamic_pointer_cast<GPhotoCamera>(manager->rawDevice(id));
        QVERIFY(camera);
        QCOMPARE(camera->address().model, model);
        QCOMPARE(camera->address().port, QStringLiteral("usb:001,005"));

        // Selected, it offers Connect; connecting tries the fake device, which
        // opens but answers nothing.
        QCOMPARE(window.sidebar()->rows().size(), 1);
        DeviceRow *row = window.sidebar()->rows().front();
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 6, row->height() / 2));
        auto *detail = qobject_cast<DeviceDetailView *>(window.detail());
        QVERIFY(detail);
        QVERIFY(detail->connectPrompt() && detail->connectPrompt()->isVisible());
        QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
        QVERIFY(manager->connectedDevice() == listed);
        QTRY_VERIFY_WITH_TIMEOUT(detail->browser() && !detail->connectPrompt(), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 1, Timeout);
        QCOMPARE(*manager->lastError(), QStringLiteral("Verbindung fehlgeschlagen: ") + CouldNotOpen);

        // Unplugged: gone from the list and the window, no longer connected.
        unplug(first);
        QTRY_VERIFY_WITH_TIMEOUT(manager->devices().isEmpty(), Timeout);
        QVERIFY(!manager->connectedDevice());
        QVERIFY(camera->isRemoved());
        QTRY_VERIFY(window.sidebar()->rows().isEmpty());
        QVERIFY(!window.detail());

        // Plugged in again, under another device number: the same device, a
        // new object, and Connect offered again.
        clock.restart();
        const QString second = plug(device, 1, 6);
        QVERIFY(!second.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(manager->devices().size(), 1, Timeout);
        QVERIFY(clock.elapsed() >= options.settleDelay.count());
        QCOMPARE(manager->devices().front(), listed);
        auto again = std::dynamic_pointer_cast<GPhotoCamera>(manager->rawDevice(id));
        QVERIFY(again && again != camera);
        QCOMPARE(again->address().port, QStringLiteral("usb:001,006"));
        QVERIFY(!manager->connectedDevice());
        QCOMPARE(window.sidebar()->rows().size(), 1);
        detail = qobject_cast<DeviceDetailView *>(window.detail());
        QVERIFY(detail);
        QVERIFY(!detail->browser());
        QVERIFY(detail->connectPrompt() && detail->connectPrompt()->isVisible());
        QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
        QVERIFY(manager->connectedDevice() == listed);
        QTRY_COMPARE_WITH_TIMEOUT(failures.size(), 2, Timeout);

        unplug(second);
        QTRY_VERIFY_WITH_TIMEOUT(manager->devices().isEmpty(), Timeout);
    }

    void deviceNodeAccess_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("denied");
        QTest::newRow("only its owner") << 0600 << true;
        QTest::newRow("its owner's group") << 0660 << true;
        QTest::newRow("anyone") << 0666 << false;
    }

    // The check itself, by another user in a child process, on a node in a
    // plain folder.
    void deviceNodeAccess()
    {
        QFETCH(int, mode);
        QFETCH(bool, denied);
        QTemporaryDir folder;
        QVERIFY(::chmod(QFile::encodeName(folder.path()).constData(), 0755) == 0);
        const QByteArray node = QFile::encodeName(folder.filePath(QStringLiteral("005")));
        const int fd = ::open(node.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        ::close(fd);
        QVERIFY(::chmod(node.constData(), mode) == 0);
        QCOMPARE(ic::gphoto::nodeOpenError(node.constData()), 0); // root may

        const uid_t other = nobody();
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(other, other, other) != 0
                || ::setresuid(other, other, other) != 0)
                ::_exit(100);
            ::_exit(ic::gphoto::nodeOpenError(node.constData()));
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), denied ? EACCES : 0);
    }

    void sessionFailureTexts_data()
    {
        QTest::addColumn<bool>("withNode");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("asOtherUser");
        QTest::addColumn<QString>("text");
        QTest::newRow("node refused to this user") << true << 0600 << true << NoAccess;
        QTest::newRow("node open to this user, no answer") << true << 0666 << true << CouldNotOpen;
        QTest::newRow("root, no answer") << true << 0600 << false << CouldNotOpen;
        QTest::newRow("no node") << false << 0 << true << CouldNotOpen;
    }

    // A session on a device whose node this user may not open says so, and
    // says what to do; every other failure keeps its text.
    void sessionFailureTexts()
    {
        QFETCH(bool, withNode);
        QFETCH(int, mode);
        QFETCH(bool, asOtherUser);
        QFETCH(QString, text);
        const FakeUsbDevice device{"1234", "5678", "CAM0002", "Test Camera"};
        QVERIFY(!plug(device, 2, 7, withNode).isEmpty());
        const QString node = QStringLiteral("/dev/bus/usb/002/007");
        if (withNode)
            QVERIFY(::chmod(QFile::encodeName(testbedPath(node)).constData(), mode) == 0);

        auto camera = GPhotoCamera::create({QStringLiteral("1234:5678:CAM0002"), QStringLiteral("Test Camera"), {}},
                                           {QStringLiteral("USB PTP Class Camera"), QStringLiteral("usb:002,007")},
                                           std::make_shared<NoHolders>());
        auto recorder = std::make_shared<CameraRecorder>();
        camera->setDelegate(recorder);
        DeviceWarnings warnings;
        {
            ActingAs user(asOtherUser ? nobody() : 0);
            QVERIFY2(user.ok(), "the test must run as root, to act as another user");
            camera->requestOpenSession();
            QTRY_COMPARE_WITH_TIMEOUT(recorder->sessions().size(), size_t(1), Timeout);
        }
        const std::optional<ic::Error> error = recorder->sessions().front();
        QVERIFY(error);
        QCOMPARE(error->localizedDescription, text);

        // The log names the cause: who may not open which node, and its owner and mode.
        const QStringList causes = warnings.messages().filter(node + QStringLiteral(" ("));
        if (text == NoAccess) {
            QCOMPARE(causes.size(), 1);
            QVERIFY2(causes.front().contains(QStringLiteral("user nobody may not open"))
                         && causes.front().contains(QStringLiteral("Permission denied; owner root, group root, mode 0600")),
                     qPrintable(causes.front()));
        } else {
            QVERIFY2(causes.isEmpty(), qPrintable(causes.join(u'\n')));
        }
    }
};

QTEST_MAIN(TestGPhotoHotplug)
#include "tst_gphoto_hotplug.moc"
