// Finding the desktop's gphoto2 mount of a device in what `gio mount -li`
// prints, so that it can be unmounted before Zelk claims the device.

#include "imagecapture/gphoto/DeviceHolders.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>

#include <thread>

using ic::gphoto::gphotoMountIn;

namespace {

// Two cameras mounted by the gphoto2 volume monitor, a phone by the MTP one,
// a USB stick, and a camera mounted the old way, by port, with no volume.
const char *const Listing = R"(Drive(0): SanDisk Cruzer
  Type: GProxyDrive (GProxyVolumeMonitorUDisks2)
  Volume(0): STICK
    Type: GProxyVolume (GProxyVolumeMonitorUDisks2)
    ids:
     unix-device: '/dev/sdb1'
    Mount(0): STICK -> file:///media/user/STICK
      Type: GProxyMount (GProxyVolumeMonitorUDisks2)
Volume(0): Canon Digital Camera
  Type: GProxyVolume (GProxyVolumeMonitorGPhoto2)
  ids:
   unix-device: '/dev/bus/usb/001/004'
  activation_root=gphoto2://Canon_Inc._Canon_Digital_Camera/
  can_mount=1
  Mount(0): Canon Digital Camera -> gphoto2://Canon_Inc._Canon_Digital_Camera/
    Type: GProxyMount (GProxyVolumeMonitorGPhoto2)
Volume(1): Apple Inc. iPhone
  Type: GProxyVolume (GProxyVolumeMonitorGPhoto2)
  ids:
   unix-device: '/dev/bus/usb/002/007'
  activation_root=gphoto2://Apple_Inc._iPhone_00008110/
Volume(2): Pixel 7
  Type: GProxyVolume (GProxyVolumeMonitorMTP)
  ids:
   unix-device: '/dev/bus/usb/003/002'
  Mount(0): Pixel 7 -> mtp://Google_Pixel_7_1234/
    Type: GProxyMount (GProxyVolumeMonitorMTP)
Mount(0): Nikon DSC D90 -> gphoto2://[usb:003,009]/
  Type: GDaemonMount
)";

} // namespace

class TestDeviceHolders : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void gphotoMount_data()
    {
        QTest::addColumn<int>("bus");
        QTest::addColumn<int>("dev");
        QTest::addColumn<QString>("uri"); // null: no mount to unmount
        QTest::newRow("camera mounted by the gphoto2 monitor")
            << 1 << 4 << "gphoto2://Canon_Inc._Canon_Digital_Camera/";
        QTest::newRow("mount named after the port") << 3 << 9 << "gphoto2://[usb:003,009]/";
        QTest::newRow("volume not mounted") << 2 << 7 << QString();
        QTest::newRow("a phone the MTP monitor holds") << 3 << 2 << QString();
        QTest::newRow("another device number on the same bus") << 1 << 5 << QString();
        QTest::newRow("a device not listed") << 9 << 9 << QString();
    }

    void gphotoMount()
    {
        QFETCH(int, bus);
        QFETCH(int, dev);
        QFETCH(QString, uri);
        const auto holder = gphotoMountIn(QString::fromUtf8(Listing), bus, dev);
        if (uri.isNull()) {
            QVERIFY(!holder);
            return;
        }
        QVERIFY(holder);
        QCOMPARE(holder->mountUri, uri);
        QVERIFY(!holder->program.isEmpty());
    }

    void nothingListed()
    {
        QVERIFY(!gphotoMountIn(QString(), 1, 4));
    }

    // The desktop's own holders, asked from a plain thread as the camera's
    // worker asks them: `gio` (where installed) and the process table are
    // read, and a device that does not exist is held by no one.
    void desktopFindsNoHolderOfAMissingDevice()
    {
        std::optional<ic::gphoto::DeviceHolder> holder{ic::gphoto::DeviceHolder{}};
        std::thread worker([&] {
            holder = ic::gphoto::desktopHolders()->holderOf({QStringLiteral("USB PTP Class Camera"),
                                                             QStringLiteral("usb:999,999")});
        });
        worker.join();
        QVERIFY(!holder);
        QVERIFY(!ic::gphoto::desktopHolders()->release(ic::gphoto::DeviceHolder{QStringLiteral("x"), QString()}));
    }

    // A `gio` that closes its output and then hangs (stuck on the device,
    // say) is waited for no longer than its deadline, and is ended and
    // reaped, not left behind.
    void helperThatHangsAfterItsOutput()
    {
        QTemporaryDir bin;
        const QString pidFile = bin.filePath(QStringLiteral("gio.pid"));
        QFile script(bin.filePath(QStringLiteral("gio")));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec >&-\nexec sleep 120\n").arg(pidFile).toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

        QElapsedTimer timer;
        timer.start();
        std::optional<ic::gphoto::DeviceHolder> holder{ic::gphoto::DeviceHolder{}};
        std::thread worker([&] {
            holder = ic::gphoto::desktopHolders()->holderOf({QStringLiteral("USB PTP Class Camera"),
                                                             QStringLiteral("usb:999,999")});
        });
        worker.join();
        const qint64 elapsed = timer.elapsed();
        qputenv("PATH", path);
        QVERIFY(!holder);
        // Well before the helper would have ended by itself.
        QVERIFY2(elapsed < 60000, qPrintable(QString::number(elapsed)));
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const pid_t helper = pid.readAll().trimmed().toInt();
        QVERIFY(helper > 0);
        QVERIFY(::kill(helper, 0) != 0 && errno == ESRCH); // ended and reaped
    }
};

QTEST_GUILESS_MAIN(TestDeviceHolders)
#include "tst_deviceholders.moc"
