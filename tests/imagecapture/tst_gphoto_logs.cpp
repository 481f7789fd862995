// The information lines of the device layer: what a user reads to learn
// why a device is or is not listed, and whether its session holds.
#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "log_capture.h"

#include "imagecapture/gphoto/GPhotoBrowser.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTest>

using namespace gphototest;
using namespace std::chrono_literals;
using ic::gphoto::DetectedDevice;
using ic::gphoto::GPhotoBrowser;
using ic::gphoto::GPhotoCamera;

namespace {

// Milliseconds (30 s), shared by every wait in this file, whether through QTRY_*_WITH_TIMEOUT or
// QTest::qWaitFor.
constexpr int Timeout = 30000;
// Category passed to LogCapture::messages; the filter rule "zelk.device.info=true" turns on its
// info level, which is off until then and is switched off again in cleanup.
const QString Device = QStringLiteral("zelk.device");

// Stands in for libgphoto2's USB detection.
class ListedDevices : public ic::gphoto::UsbDetector {
public:
    std::vector<DetectedDevice> detect() override
    {
        // Returns a copy taken under the lock, so a set on another thread cannot replace the
        // vector while it is being copied.
        std::lock_guard lock(m_mutex);
        return m_devices;
    }
    // Replaces the whole list; an empty list makes the next detection find no USB device, which is
    // how the test unplugs one.
    void set(std::vector<DetectedDevice> devices)
    {
        std::lock_guard lock(m_mutex);
        m_devices = std::move(devices);
    }

private:
    std::mutex m_mutex;
    std::vector<DetectedDevice> m_devices;
};

// Downloads one file and waits for its answer; true when it was saved.
bool download(const std::shared_ptr<ic::CameraFile> &file, const QString &folder)
{
    // A null file, such as a name missing from the catalogue, counts as not saved, and nothing is
    // requested.
    if (!file)
        return false;
    // Shared so the callback, which may run after this function has returned on a timeout, still
    // writes to memory it co-owns.
    auto answer = std::make_shared<std::atomic<int>>(0); // 1 saved, 2 failed
    file->requestDownload({folder, file->name().value_or(QString()), true},
                          [answer](const ic::DownloadResult &, std::optional<ic::Error> error) {
                              answer->store(error ? 2 : 1);
                          });
    // False both on timeout (still 0) and on a failed answer (2); true only when the callback
    // stored 1.
    return QTest::qWaitFor([answer] { return answer->load() != 0; }, Timeout) && answer->load() == 1;
}

} // namespace

class TestGPhotoLogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { isolateHome(); }
    // Clears the filter rules after every row, so the info level a test turned on does not carry
    // over to the next test or row.
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void devicesFoundAndLostAreLogged_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("serial");
        QTest::addColumn<QString>("identifiedBy");
        QTest::newRow("serial number") << "05ac:12a8:00008030001A2B3C" << "usb:001,004" << true
                                       << "serial number";
        QTest::newRow("no serial number") << "04a9:3294@1-2.3" << "usb:002,007" << false
                                          << "port (it reports no serial number)";
        QTest::newRow("memory card") << "" << "" << false << "mount point";
    }

    // One line per device found and per device lost, with its address, its
    // id, and how that id was made.
    void devicesFoundAndLostAreLogged()
    {
        QFETCH(QString, id);
        QFETCH(QString, port);
        QFETCH(bool, serial);
        QFETCH(QString, identifiedBy);
        QLoggingCategory::setFilterRules(QStringLiteral("zelk.device.info=true"));

        QTemporaryDir root;
        const QString mounts = root.filePath(QStringLiteral("mounts"));
        auto detector = std::make_shared<ListedDevices>();
        // The table starts with an unrelated proc entry; it is written to a file and handed to the
        // browser as options.mountTable.
        QByteArray table = "proc /proc proc rw 0 0\n";
        if (port.isEmpty()) {
            // For a card the id is the mount directory's path and the port is "disk:" followed by
            // that path; the directory gets a DCIM folder.
            id = root.filePath(QStringLiteral("CARD"));
            port = QStringLiteral("disk:") + id;
            QVERIFY(QDir().mkpath(id + QStringLiteral("/DCIM")));
            // Mounts /dev/sdb1 on the card directory, with the path encoded by QFile::encodeName.
            table += "/dev/sdb1 " + QFile::encodeName(id) + " vfat rw 0 0\n";
        } else {
            detector->set({DetectedDevice{
                {id, QStringLiteral("Camera"), serial ? std::optional(id.section(u':', 2)) : std::nullopt},
                {QStringLiteral("USB PTP Class Camera"), port}}});
        }
        QVERIFY(writeFile(mounts, table));

        ic::gphoto::BrowserOptions options;
        options.usbDetector = detector;
        options.mountTable = mounts;
        // With watchSystem off, the test starts each later detection itself through mountsChanged
        // and usbDeviceRemoved.
        options.watchSystem = false;
        auto recorder = std::make_shared<BrowserRecorder>();
        auto browser = GPhotoBrowser::create(options);
        browser->setDelegate(recorder);
        browser->setBrowsedDeviceTypeMask(ic::DeviceBrowser::CameraTypeMask);

        // Created before start, so the "device found:" line logged during the first detection is
        // captured.
        LogCapture log;
        browser->start();
        QTRY_COMPARE_WITH_TIMEOUT(recorder->added().size(), size_t(1), Timeout);
        const QStringList found = log.messages(Device, QtInfoMsg, QStringLiteral("device found:"));
        QCOMPARE(found.size(), 1);
        // The found line must name the address, the id and the way the id was made, such as
        // "serial number".
        for (const QString &part : {port, id, identifiedBy})
            QVERIFY2(found.first().contains(part), qPrintable(found.first()));

        // Detected again, unchanged: nothing new to say.
        browser->mountsChanged();
        QTRY_COMPARE_WITH_TIMEOUT(browser->detections(), 2, Timeout);

        // The device leaves both sources: the USB list is emptied and the mount table goes back to
        // the proc entry alone.
        detector->set({});
        QVERIFY(writeFile(mounts, "proc /proc proc rw 0 0\n"));
        browser->usbDeviceRemoved();
        QTRY_COMPARE_WITH_TIMEOUT(recorder->removed().size(), size_t(1), Timeout);
        const QStringList lost = log.messages(Device, QtInfoMsg, QStringLiteral("device lost:"));
        QCOMPARE(lost.size(), 1);
        for (const QString &part : {port, id})
            QVERIFY2(lost.first().contains(part), qPrintable(lost.first()));
        // Exactly two info lines in total: one found and one lost.
        QCOMPARE(log.messages(Device, QtInfoMsg).size(), 2);
    }

    // One line when the session opens, and one each time it is opened again
    // after the device fell out of step.
    void sessionsOpenedAndRenewedAreLogged()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("zelk.device.info=true"));
        PtpIpPeer peer;
        peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 40000, 1));
        peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 40000, 2));
        // The first file's GetObject is answered 4000 ms late, so its download fails and the
        // session has to be opened again.
        peer.answerLate(PtpIpPeer::OpGetObject, peer.handleOf("DCIM/100APPLE/IMG_0001.JPG"), 4000ms);
        QVERIFY2(peer.start(), peer.errorString().c_str());
        const QString port = QString::fromStdString(peer.portPath());

        // Captures for the camera's whole life, including its close when the inner scope ends.
        LogCapture log;
        {
            auto camera = GPhotoCamera::create({QStringLiteral("peer-id"), QStringLiteral("iPhone"), std::nullopt},
                                               {QStringLiteral("PTP/IP Camera"), port});
            auto recorder = std::make_shared<CameraRecorder>();
            camera->setDelegate(recorder);
            camera->requestOpenSession();
            QTRY_COMPARE_WITH_TIMEOUT(recorder->completes(), 1, Timeout);
            QCOMPARE(log.messages(Device, QtInfoMsg, QStringLiteral("session opened:")).size(), 1);
            QVERIFY(log.messages(Device, QtInfoMsg, QStringLiteral("session renewed:")).isEmpty());

            QTemporaryDir target;
            // The late file fails and the next succeeds; two sessions on the peer are the first
            // one and its renewal.
            QVERIFY(!download(recorder->file(QStringLiteral("IMG_0001.JPG")), target.path()));
            QVERIFY(download(recorder->file(QStringLiteral("IMG_0002.JPG")), target.path()));
            QCOMPARE(peer.sessionsOpened(), 2);
        }
        PtpIpPeer::guardStandardInput();

        // Read after the camera is destroyed, so lines logged while it closed are counted too.
        const QStringList opened = log.messages(Device, QtInfoMsg, QStringLiteral("session opened:"));
        const QStringList renewed = log.messages(Device, QtInfoMsg, QStringLiteral("session renewed:"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(renewed.size(), 1);
        // Every session line names the device's id and its port path.
        for (const QString &line : opened + renewed) {
            QVERIFY2(line.contains(QLatin1String("peer-id")), qPrintable(line));
            QVERIFY2(line.contains(port), qPrintable(line));
        }
    }
};

QTEST_GUILESS_MAIN(TestGPhotoLogs)
#include "tst_gphoto_logs.moc"
