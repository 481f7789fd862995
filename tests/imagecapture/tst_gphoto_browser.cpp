/*
 * Drives GPhotoBrowser with a scripted USB detector and a mount table file written by the test,
 * and checks which devices its delegate hears about and when. Each test gets a fresh detector and
 * recorder in init, writes the mount table, then builds a browser. makeBrowser turns system
 * watching off, so only explicit usbDeviceAdded and mountsChanged calls start a detection; the
 * last two tests build browsers on the real system instead. The QTRY macros poll until the
 * recorder or detector reaches a count, and the detector's call count is how the tests check how
 * many detections ran.
 */
#include "gphoto_fixture.h"

#include "imagecapture/gphoto/GPhotoBrowser.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/mount.h>

using namespace gphototest;
using ic::gphoto::BrowserOptions;
using ic::gphoto::DetectedDevice;
using ic::gphoto::GPhotoBrowser;
using ic::gphoto::GPhotoCamera;

namespace {

// Milliseconds each QTRY check keeps polling before the test fails.
constexpr int Timeout = 20000;

// Stands in for libgphoto2's USB detection: the test plugs devices in and out.
class ScriptedDetector : public ic::gphoto::UsbDetector {
public:
    // Returns a copy of the current list and counts the call. Tests compare this count to prove
    // how many detections ran, e.g. one for start plus one per settled burst of events.
    std::vector<DetectedDevice> detect() override
    {
        std::lock_guard lock(m_mutex);
        ++m_calls;
        return m_devices;
    }
    // Replaces the whole list, and the next detect sees it; a device is unplugged by set({})
    // followed by a USB event.
    void set(std::vector<DetectedDevice> devices)
    {
        std::lock_guard lock(m_mutex);
        m_devices = std::move(devices);
    }
    int calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // Guards both fields, so the browser may call detect from its own thread while the test calls
    // set and calls.
    mutable std::mutex m_mutex;
    std::vector<DetectedDevice> m_devices;
    int m_calls = 0;
};

// A folder camera behind an iPhone's USB identity, so that a session can
// really open; a different folder stands for a different port.
DetectedDevice iPhone(const QString &folder)
{
    // Identity fields come first, then the driver name and port. Only the port depends on folder,
    // so calls with two different folders give the same persistent id at different addresses.
    return DetectedDevice{{QStringLiteral("05ac:12a8:00008030001A2B3C"), QStringLiteral("iPhone"),
                           QStringLiteral("00008030001A2B3C")},
                          {QStringLiteral("Directory Browse"), QStringLiteral("disk:") + folder}};
}

// Builds one line in the mount table format: source, mount point, filesystem type, options and two
// zero fields, ending in a newline.
QByteArray mountLine(const QString &source, const QString &mountPoint, const char *type = "vfat")
{
    QByteArray point = QFile::encodeName(mountPoint);
    // The table escapes a blank in a path as \040, so a mount point ending in 'NO NAME' is written
    // as 'NO\040NAME' for the parser to recover the real folder.
    point.replace(" ", "\\040");
    return QFile::encodeName(source) + ' ' + point + ' ' + type + " rw,relatime 0 0\n";
}

} // namespace

class TestGPhotoBrowser : public QObject {
    Q_OBJECT

    QTemporaryDir m_root;
    std::shared_ptr<ScriptedDetector> m_detector;
    std::shared_ptr<BrowserRecorder> m_recorder;
    std::shared_ptr<GPhotoBrowser> m_browser;

    // The mount table file inside the temporary root; the browser and volumesInMountTable read it
    // in place of the system table.
    QString mountTable() const { return m_root.filePath(QStringLiteral("mounts")); }
    void writeMounts(const QByteArray &table) { QVERIFY(writeFile(mountTable(), table)); }
    // Creates a folder with a DCIM subfolder, spelled as given by dcim, and returns the folder's
    // path. It only counts as a volume once a mount line names it.
    QString makeVolume(const QString &name, const char *dcim = "DCIM")
    {
        const QString path = m_root.filePath(name);
        QDir().mkpath(path + u'/' + QLatin1String(dcim));
        return path;
    }

    // Because watchSystem is false, detection runs only on start and on the test's explicit event
    // calls, and the 300 ms settle delay is what gathers a burst of those calls into one
    // detection. Call this after the detector and mount table hold the starting state.
    void makeBrowser()
    {
        BrowserOptions options;
        options.usbDetector = m_detector;
        options.mountTable = mountTable();
        options.watchSystem = false;
        options.settleDelay = std::chrono::milliseconds(300);
        m_browser = GPhotoBrowser::create(options);
        m_browser->setDelegate(m_recorder);
        m_browser->setBrowsedDeviceTypeMask(ic::DeviceBrowser::CameraTypeMask);
    }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // Each test starts with a fresh detector and recorder and a mount table whose only entry is
    // /proc, so no volume is present until the test writes one.
    void init()
    {
        m_detector = std::make_shared<ScriptedDetector>();
        m_recorder = std::make_shared<BrowserRecorder>();
        writeMounts("proc /proc proc rw 0 0\n");
    }

    void cleanup() { m_browser.reset(); }

    // The rows show the rules volumesInMountTable keeps: a mount point needs a DCIM folder in
    // either case, blanks survive the escape, floppy and autofs entries are left out, a doubled
    // line yields one volume, and unreadable lines yield nothing.
    void volumesInMountTable_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<QStringList>("expected");
        const QString card = makeVolume(QStringLiteral("EOS_DIGITAL"));
        const QString spaced = makeVolume(QStringLiteral("NO NAME"));
        const QString lower = makeVolume(QStringLiteral("lower"), "dcim");
        const QString plain = m_root.filePath(QStringLiteral("plain"));
        QDir().mkpath(plain);

        QTest::newRow("card with DCIM") << mountLine("/dev/sdb1", card) << QStringList{card};
        QTest::newRow("blank in the name") << mountLine("/dev/sdc1", spaced) << QStringList{spaced};
        QTest::newRow("lower-case dcim") << mountLine("/dev/sdd1", lower) << QStringList{lower};
        QTest::newRow("no DCIM") << mountLine("/dev/sde1", plain) << QStringList{};
        QTest::newRow("floppy") << mountLine("/dev/fd0", card) << QStringList{};
        QTest::newRow("automount point") << mountLine("systemd-1", card, "autofs") << QStringList{};
        QTest::newRow("mounted twice") << mountLine("/dev/sdb1", card) + mountLine("/dev/sdb1", card)
                                       << QStringList{card};
        QTest::newRow("garbage") << QByteArray("\n\n  x\n\\\\\\ \n") << QStringList{};
    }

    // Each volume's persistent id is its mount point, its port is 'disk:' plus that path, and its
    // name is the last path part. For example, a mount point ending in EOS_DIGITAL gives the name
    // EOS_DIGITAL.
    void volumesInMountTable()
    {
        QFETCH(QByteArray, table);
        QFETCH(QStringList, expected);
        writeMounts(table);
        QStringList ids;
        for (const auto &device : ic::gphoto::volumesInMountTable(mountTable())) {
            ids.append(device.identity.persistentId);
            QCOMPARE(device.address.port, QStringLiteral("disk:") + device.identity.persistentId);
            QCOMPARE(device.identity.name, QFileInfo(device.identity.persistentId).fileName());
        }
        QCOMPARE(ids, expected);
    }

    void startReportsWhatIsPresent()
    {
        FolderCard phone;
        const QString card = makeVolume(QStringLiteral("CARD"));
        m_detector->set({iPhone(phone.dir.path())});
        writeMounts(mountLine("/dev/sdb1", card));
        makeBrowser();
        // start reports the phone from the detector before the card from the mount table. The
        // repeated start must not run a second detection, which calls()==1 checks.
        m_browser->start();
        m_browser->start(); // a second start does nothing
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->added().size(), size_t(2), Timeout);
        QCOMPARE(m_recorder->addedIds(), (QStringList{"05ac:12a8:00008030001A2B3C", card}));
        const auto phoneDevice = std::dynamic_pointer_cast<ic::CameraDevice>(m_recorder->added()[0]);
        QVERIFY(phoneDevice);
        QCOMPARE(phoneDevice->name(), QStringLiteral("iPhone"));
        QCOMPARE(phoneDevice->serialNumberString(), QStringLiteral("00008030001A2B3C"));
        // The card's device name is the last part of its mount point.
        QCOMPARE(m_recorder->added()[1]->name(), QStringLiteral("CARD"));
        QCOMPARE(m_detector->calls(), 1);
    }

    void hotPlugIsDetectedOnceAfterSettling()
    {
        FolderCard phone;
        makeBrowser();
        m_browser->start();
        // The first detection finds nothing, because the detector is still empty.
        QTRY_COMPARE_WITH_TIMEOUT(m_detector->calls(), 1, Timeout);
        QVERIFY(m_recorder->added().empty());

        // A plug-in sends a burst of events; one detection follows them.
        m_detector->set({iPhone(phone.dir.path())});
        // Three events inside the settle delay; the call count checked after the removal shows
        // they cost one detection.
        m_browser->usbDeviceAdded();
        m_browser->usbDeviceAdded();
        m_browser->usbDeviceAdded();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->added().size(), size_t(1), Timeout);

        auto device = m_recorder->added()[0];
        m_detector->set({});
        m_browser->usbDeviceRemoved();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
        // The rest of the burst was due before the departure: it added no detection.
        QCOMPARE(m_detector->calls(), 3);
        // The object reported removed is the very one that was added; it reads isRemoved, and the
        // browser's device list is empty afterwards.
        QCOMPARE(m_recorder->removed()[0], device);
        QVERIFY(std::static_pointer_cast<GPhotoCamera>(device)->isRemoved());
        QVERIFY(m_browser->devices().empty());
    }

    void replugGivesANewObjectUnderTheSameId()
    {
        FolderCard phone;
        FolderCard elsewhere;
        m_detector->set({iPhone(phone.dir.path())});
        makeBrowser();
        m_browser->start();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->added().size(), size_t(1), Timeout);

        // Unplugged and plugged in again between two looks: another port.
        m_detector->set({iPhone(elsewhere.dir.path())});
        // The next detection sees the same persistent id at a new port, so the browser removes the
        // old object and adds a new one instead of reusing it.
        m_browser->usbDeviceAdded();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->added().size(), size_t(2), Timeout);
        QCOMPARE(m_recorder->removed().size(), size_t(1));
        QCOMPARE(m_recorder->removed()[0], m_recorder->added()[0]);
        QVERIFY(m_recorder->added()[1] != m_recorder->added()[0]);
        QCOMPARE(m_recorder->added()[1]->persistentIDString(), m_recorder->added()[0]->persistentIDString());

        // The same device seen again unchanged is not reported again.
        m_browser->usbDeviceAdded();
        // The third detection finds the device at the port already known, so no add follows.
        QTRY_COMPARE_WITH_TIMEOUT(m_detector->calls(), 3, Timeout);
        QCOMPARE(m_recorder->added().size(), size_t(2));
    }

    void mountChangesReportCards()
    {
        const QString card = makeVolume(QStringLiteral("SD CARD"));
        // A JPEG in a camera folder, so the session opened later has a file to list.
        QVERIFY(writeFile(card + QStringLiteral("/DCIM/100CANON/IMG_0001.JPG"), makeJpeg(32, 32, false)));
        makeBrowser();
        m_browser->start();
        QTRY_COMPARE_WITH_TIMEOUT(m_detector->calls(), 1, Timeout);

        // Only the table changes here; mountsChanged makes the browser read it again and report
        // the card.
        writeMounts(mountLine("/dev/sdb1", card));
        m_browser->mountsChanged();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->added().size(), size_t(1), Timeout);
        auto camera = std::dynamic_pointer_cast<ic::CameraDevice>(m_recorder->added()[0]);
        QVERIFY(camera);
        QCOMPARE(camera->persistentIDString(), card);

        // The card reads through libgphoto2's folder camera.
        auto reader = std::make_shared<CameraRecorder>();
        camera->setDelegate(reader);
        camera->requestOpenSession();
        QTRY_COMPARE_WITH_TIMEOUT(reader->completes(), 1, Timeout);
        QVERIFY(reader->file(QStringLiteral("IMG_0001.JPG")));

        // An empty table unmounts everything: the browser reports the removal, and the camera's
        // own delegate also hears of it.
        writeMounts("");
        m_browser->mountsChanged();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
        QCOMPARE(m_recorder->removed()[0], m_recorder->added()[0]);
        QTRY_COMPARE_WITH_TIMEOUT(reader->removals(), 1, Timeout);
    }

    void realMountIsSeen()
    {
        // A bind mount of a folder with DCIM is a memory card to the browser,
        // announced by the kernel's mark on /proc/self/mounts.
        const QString source = makeVolume(QStringLiteral("bind-source"));
        const QString target = m_root.filePath(QStringLiteral("bind-target"));
        QDir().mkpath(target);
        // No mountTable is set, so the browser reads the system's table. With polling set to an
        // hour, only its mount watch can report the bind mount in time.
        BrowserOptions options;
        options.usbDetector = m_detector;
        options.pollInterval = std::chrono::hours(1); // the mount watch alone must see it
        auto browser = GPhotoBrowser::create(options);
        browser->setDelegate(m_recorder);
        browser->start();
        // Waiting for the first detection makes the mount below a change the watch must notice,
        // not part of the starting state.
        QTRY_VERIFY_WITH_TIMEOUT(browser->detections() >= 1, Timeout);
        // A bind mount needs privileges that many test machines lack, so a refusal skips the test
        // instead of failing it.
        if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr,
                    MS_BIND, nullptr) != 0)
            QSKIP("this machine does not let the test mount a folder");
        // Unmounts on the explicit call below or, if a QTRY fails and returns early, in the
        // destructor. std::exchange makes whichever comes second do nothing. MNT_DETACH detaches
        // the mount even while something still uses it.
        struct Unmount {
            QByteArray path;
            bool done = false;
            void operator()()
            {
                if (!std::exchange(done, true))
                    ::umount2(path.constData(), MNT_DETACH);
            }
            ~Unmount() { (*this)(); }
        } unmount{QFile::encodeName(target)};
        QTRY_VERIFY_WITH_TIMEOUT(m_recorder->addedIds().contains(target), Timeout);
        unmount();
        // The unmount alone must produce the removal, keyed by the mount point.
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
        QCOMPARE(m_recorder->removed()[0]->persistentIDString(), target);
    }

    void realSystemWatchStartsWithoutDevices()
    {
        // On a machine without cameras the real detection and watches run
        // and report nothing that is not a camera.
        BrowserOptions options;
        options.mountTable = mountTable();
        // No usbDetector is given, so the real USB detection runs while the mount table stays the
        // test's /proc-only one. Any device that does appear must be a camera.
        auto browser = GPhotoBrowser::create(options);
        auto recorder = std::make_shared<BrowserRecorder>();
        browser->setDelegate(recorder);
        browser->start();
        QTRY_VERIFY_WITH_TIMEOUT(browser->detections() >= 1, Timeout);
        for (const auto &device : recorder->added())
            QVERIFY(std::dynamic_pointer_cast<ic::CameraDevice>(device));
    }
};

QTEST_GUILESS_MAIN(TestGPhotoBrowser)
#include "tst_gphoto_browser.moc"
