// Finding the desktop's gphoto2 mount of a device in what `gio mount -li`
// prints, so that it can be unmounted before Zelk claims the device.

#include "imagecapture/gphoto/DeviceHolders.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestDeviceHolders)
#include "tst_deviceholders.moc"
