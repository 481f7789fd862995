/*
 * Finds cameras on USB and memory cards in the mount table, and keeps the browser's device list in
 * step with plugging and mounting. SystemWatcher lives on the thread that called start() and turns
 * udev add/remove events, mount-table changes or a poll timer into detection requests. Each
 * request is posted to the serial worker, and a pair of counters lets one pass answer every
 * request made before it began. detect() matches the devices it finds against the listed ones by
 * persistent id, port and model, then tells the delegate about removals and then additions,
 * outside the mutex. Requests made before start() are dropped.
 */
#include "imagecapture/gphoto/GPhotoBrowser.h"

#include "imagecapture/Logging.h"
#include "imagecapture/SerialQueue.h"
#include "imagecapture/gphoto/GPhotoLibrary.h"
#include "imagecapture/gphoto/GPhotoSupport.h"

#include <libudev.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ic::gphoto {

namespace {

// The model under which libgphoto2 reports a mounted memory card.
const QString VolumeModel = QStringLiteral("Mass Storage Camera");

QString sysattr(udev_device *device, const char *name)
{
    const char *value = udev_device_get_sysattr_value(device, name);
    // A missing attribute gives a null string, whose toInt() is 0.
    return value ? QString::fromUtf8(value).trimmed() : QString();
}

struct UsbFacts {
    // vendor and product are lowercased; devpath is the kernel's sysname of the USB device, which
    // follows the physical port path.
    QString vendor, product, serial, name, devpath;
};

// The udev facts of the USB device at a libgphoto2 port "usb:BUS,DEV".
std::optional<UsbFacts> usbFactsForPort(udev *u, const QString &port)
{
    // Skips the four-character "usb:" prefix, so "usb:001,005" splits into "001" and "005", giving
    // bus 1 and device 5.
    const QStringList numbers = port.mid(4).split(u',');
    if (numbers.size() != 2)
        return std::nullopt;
    bool okBus = false, okDev = false;
    const int bus = numbers[0].toInt(&okBus);
    const int dev = numbers[1].toInt(&okDev);
    if (!okBus || !okDev)
        return std::nullopt;

    std::optional<UsbFacts> facts;
    // Walks every USB device udev knows and keeps the first whose bus and device numbers match;
    // each device is unreferenced on both paths.
    udev_enumerate *enumerate = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(enumerate, "usb");
    udev_enumerate_add_match_property(enumerate, "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(enumerate);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
    {
        udev_device *device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        if (!device)
            continue;
        // Both sides are compared as integers, so sysfs "1" matches the port's "001".
        if (sysattr(device, "busnum").toInt() == bus && sysattr(device, "devnum").toInt() == dev) {
            facts = UsbFacts{sysattr(device, "idVendor").toLower(), sysattr(device, "idProduct").toLower(),
                             sysattr(device, "serial"), sysattr(device, "product"),
                             QString::fromUtf8(udev_device_get_sysname(device))};
            udev_device_unref(device);
            break;
        }
        udev_device_unref(device);
    }
    udev_enumerate_unref(enumerate);
    // nullopt when the port is malformed or no USB device has that bus and device number.
    return facts;
}

class LibraryUsbDetector : public UsbDetector {
public:
    std::vector<DetectedDevice> detect() override
    {
        // Only model and port are gathered under the library lock; the udev lookups below run
        // after the block has released it.
        std::vector<std::pair<QString, QString>> cameras; // model, port
        {
            const LibraryCall call;
            std::lock_guard lock(globalMutex());
            CameraAbilitiesList *abilities = abilitiesList();
            GPPortInfoList *ports = nullptr;
            CameraList *list = nullptr;
            Context context;
            // Both lists are created unconditionally and freed after the block, whatever loading
            // or detection returned.
            gp_port_info_list_new(&ports);
            gp_list_new(&list);
            if (gp_port_info_list_load(ports) >= GP_OK
                && gp_abilities_list_detect(abilities, ports, list, context.get()) >= GP_OK) {
                for (int i = 0; i < gp_list_count(list); ++i) {
                    const char *model = nullptr;
                    const char *port = nullptr;
                    gp_list_get_name(list, i, &model);
                    gp_list_get_value(list, i, &port);
                    if (!model || !port)
                        continue;
                    const QString portPath = QString::fromUtf8(port);
                    // Memory cards come from the mount table; "usb:" alone
                    // is the library's catch-all entry, not a device.
                    if (!portPath.startsWith(QLatin1String("usb:")) || portPath == QLatin1String("usb:"))
                        continue;
                    // A model the abilities list does not know (index below zero), or one of any
                    // other device type, is left out.
                    const int index = gp_abilities_list_lookup_model(abilities, model);
                    CameraAbilities a;
                    if (index < 0 || gp_abilities_list_get_abilities(abilities, index, &a) < GP_OK
                        || a.device_type != GP_DEVICE_STILL_CAMERA)
                        continue;
                    cameras.emplace_back(QString::fromUtf8(model), portPath);
                }
            }
            gp_list_unref(list);
            gp_port_info_list_free(ports);
        }

        std::vector<DetectedDevice> found;
        // One udev context serves every lookup; when it cannot be made, every camera is skipped as
        // not listed.
        udev *u = udev_new();
        for (const auto &[model, port] : cameras) {
            DetectedDevice device;
            device.address = CameraAddress{model, port};
            const auto facts = u ? usbFactsForPort(u, port) : std::nullopt;
            if (!facts) {
                // Gone again, or not known to udev: no identity that survives re-plugging.
                qCInfo(lcDevice).noquote() << "not listed:" << quotedForLog(model) << "at" << quotedForLog(port)
                                           << "is not among udev's USB devices";
                continue;
            }
            // Vendor, product and serial number survive a re-plug; without a
            // serial number, the physical port the device sits in does.
            device.identity.persistentId = facts->serial.isEmpty()
                ? QStringLiteral("%1:%2@%3").arg(facts->vendor, facts->product, facts->devpath)
                : QStringLiteral("%1:%2:%3").arg(facts->vendor, facts->product, facts->serial);
            // Falls back to the libgphoto2 model when udev reports no product string.
            device.identity.name = facts->name.isEmpty() ? model : facts->name;
            if (!facts->serial.isEmpty())
                device.identity.serialNumber = facts->serial;
            found.push_back(std::move(device));
        }
        if (u)
            udev_unref(u);
        return found;
    }
};

// A backslash counts as an escape only when three octal digits follow it, so "My\040Card" becomes
// "My Card"; any other backslash is copied as it is, and the bytes are decoded as a local file
// name.
QString unescapeMountField(const QByteArray &field)
{
    // Blanks and a few other characters are written as octal escapes (\040).
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int value = digits.toInt(&ok, 8);
            if (ok && digits.size() == 3) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

// How the browser tells a device apart from others and from itself after a
// re-plug, for the log.
QString identifiedBy(const GPhotoCamera &camera)
{
    // The order follows how the ids are built: volumes have no serial number, so the mount-point
    // test comes first.
    if (camera.address().port.startsWith(QLatin1String("disk:")))
        return QStringLiteral("its mount point");
    if (camera.identity().serialNumber)
        return QStringLiteral("its USB vendor, product and serial number");
    if (camera.address().port.startsWith(QLatin1String("usb:")))
        return QStringLiteral("its USB vendor, product and port (it reports no serial number)");
    return QStringLiteral("its address");
}

QString describedForLog(const GPhotoCamera &camera)
{
    return QStringLiteral("%1 at %2 (libgphoto2 model %3), known as %4")
        .arg(quotedForLog(camera.identity().name.value_or(QString())), quotedForLog(camera.address().port),
             quotedForLog(camera.address().model), quotedForLog(camera.identity().persistentId));
}

// Tries both spellings of the folder name; stat follows symbolic links, so a linked DCIM folder
// counts too.
bool hasDcim(const QString &mountPoint)
{
    struct stat st;
    for (const char *name : {"/DCIM", "/dcim"}) {
        const QByteArray path = QFile::encodeName(mountPoint) + name;
        if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            return true;
    }
    return false;
}

// Watches the system for device events on the thread that started the browser.
class SystemWatcher : public QObject {
public:
    // Tries to build a udev monitor filtered to whole USB devices; if any step fails, it falls
    // back to a timer and sets the polling flag shared with the browser. The mount table is
    // watched in either case.
    SystemWatcher(std::weak_ptr<GPhotoBrowser> browser, const BrowserOptions &options, std::atomic<bool> &polling)
        : m_browser(std::move(browser))
    {
        m_udev = udev_new();
        if (m_udev)
            m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
        if (m_monitor && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") >= 0
            && udev_monitor_enable_receiving(m_monitor) >= 0) {
            auto *notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
            QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { readUdev(); });
        } else {
            if (m_monitor) {
                udev_monitor_unref(m_monitor);
                m_monitor = nullptr;
            }
            polling = true;
            auto *timer = new QTimer(this);
            // The poll calls mountsChanged because that asks for an immediate pass, and each pass
            // looks at both USB cameras and volumes.
            QObject::connect(timer, &QTimer::timeout, this, [this] {
                if (auto b = m_browser.lock())
                    b->mountsChanged(); // one detection covers cameras and volumes
            });
            timer->start(options.pollInterval);
        }

        // The kernel marks the mount table as changed with an exceptional
        // condition on an open descriptor of it.
        m_mountsFd = ::open(QFile::encodeName(options.mountTable).constData(), O_RDONLY | O_CLOEXEC);
        if (m_mountsFd >= 0) {
            // Reading the table to its end acknowledges its present state, so only later changes
            // raise the condition; the handler drains it again for the same reason, or the
            // notifier would keep firing.
            drainMounts();
            auto *notifier = new QSocketNotifier(m_mountsFd, QSocketNotifier::Exception, this);
            QObject::connect(notifier, &QSocketNotifier::activated, this, [this] {
                drainMounts();
                if (auto b = m_browser.lock())
                    b->mountsChanged();
            });
        }
    }

    // Releases the monitor before its udev context, and closes the mount table if it was opened.
    ~SystemWatcher() override
    {
        if (m_monitor)
            udev_monitor_unref(m_monitor);
        if (m_udev)
            udev_unref(m_udev);
        if (m_mountsFd >= 0)
            ::close(m_mountsFd);
    }

private:
    // Takes every queued event on each activation. The device is released before the browser is
    // called, events arriving after the browser is gone are consumed and dropped, and actions
    // other than add and remove are ignored.
    void readUdev()
    {
        while (udev_device *device = udev_monitor_receive_device(m_monitor)) {
            const char *action = udev_device_get_action(device);
            const QByteArray a = action ? QByteArray(action) : QByteArray();
            udev_device_unref(device);
            auto b = m_browser.lock();
            if (!b)
                continue;
            if (a == "add")
                b->usbDeviceAdded();
            else if (a == "remove")
                b->usbDeviceRemoved();
        }
    }

    void drainMounts()
    {
        char buffer[4096];
        ::lseek(m_mountsFd, 0, SEEK_SET);
        while (::read(m_mountsFd, buffer, sizeof buffer) > 0) {
        }
    }

    // Weak, so the watcher does not keep the browser alive.
    std::weak_ptr<GPhotoBrowser> m_browser;
    udev *m_udev = nullptr;
    udev_monitor *m_monitor = nullptr;
    // Stays -1 when the mount table cannot be opened, and then no mount watch exists.
    int m_mountsFd = -1;
};

} // namespace

std::shared_ptr<UsbDetector> makeUsbDetector()
{
    return std::make_shared<LibraryUsbDetector>();
}

// Returns nothing when the table cannot be read. For a line "/dev/sdb1 /media/x/CARD vfat ..."
// with a DCIM folder, the id is "/media/x/CARD", the name "CARD" and the port
// "disk:/media/x/CARD".
std::vector<DetectedDevice> volumesInMountTable(const QString &mountTablePath)
{
    std::vector<DetectedDevice> found;
    QFile file(mountTablePath);
    if (!file.open(QIODevice::ReadOnly))
        return found;
    const QList<QByteArray> lines = file.readAll().split('\n');
    QStringList seen;
    for (const QByteArray &line : lines) {
        // simplified() collapses runs of blanks so the split yields source, mount point and type
        // first.
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 3 || fields[0].startsWith('#'))
            continue;
        const QString source = unescapeMountField(fields[0]);
        // cleanPath drops a trailing slash, so the id and port do not depend on how the table
        // wrote the path.
        const QString mountPoint = QDir::cleanPath(unescapeMountField(fields[1]));
        const QByteArray type = fields[2];
        // Floppies are not touched, nor automount points (a look would mount them).
        if (source.contains(QLatin1String("floppy")) || source.startsWith(QLatin1String("/dev/fd"))
            || type == "autofs" || mountPoint == QLatin1String("/") || seen.contains(mountPoint))
            continue;
        if (!hasDcim(mountPoint))
            continue;
        seen.append(mountPoint);
        DetectedDevice device;
        device.identity.persistentId = mountPoint;
        device.identity.name = QFileInfo(mountPoint).fileName();
        device.address = CameraAddress{VolumeModel, QStringLiteral("disk:") + mountPoint};
        found.push_back(std::move(device));
    }
    return found;
}

GPhotoBrowser::GPhotoBrowser(BrowserOptions options)
    : m_options(std::move(options))
    , m_worker(std::make_unique<SerialQueue>(QStringLiteral("gphoto-browser")))
{
    // With no detector given, the libgphoto2 and udev one is used.
    if (!m_options.usbDetector)
        m_options.usbDetector = makeUsbDetector();
}

std::shared_ptr<GPhotoBrowser> GPhotoBrowser::create(BrowserOptions options)
{
    // The constructor is private, and enable_shared_from_this needs the browser to be owned by a
    // shared_ptr from the start, so create is the only way to make one.
    return std::shared_ptr<GPhotoBrowser>(new GPhotoBrowser(std::move(options)));
}

GPhotoBrowser::~GPhotoBrowser()
{
    // The worker is stopped first, so no detection can change m_devices while the cameras are
    // closed.
    m_worker->stop();
    // The devices end with the service, even one that a call stuck on the
    // device keeps alive.
    for (const auto &camera : m_devices)
        camera->close();
    if (m_watcher) {
        // Deleted at once on its own thread; otherwise deletion is posted to that thread's event
        // loop.
        if (m_watcher->thread() == QThread::currentThread())
            delete m_watcher;
        else
            m_watcher->deleteLater();
    }
}

void GPhotoBrowser::setDelegate(std::weak_ptr<DeviceBrowserDelegate> delegate)
{
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

void GPhotoBrowser::setBrowsedDeviceTypeMask(std::uint32_t mask)
{
    // Read at the start of each pass, so a change takes effect with the next detection.
    m_mask = mask;
}

void GPhotoBrowser::start()
{
    {
        std::lock_guard lock(m_mutex);
        // A second start() returns here, so only one watcher is made.
        if (m_started)
            return;
        m_started = true;
    }
    if (m_options.watchSystem)
        m_watcher = new SystemWatcher(weak_from_this(), m_options, m_polling);
    // The first pass runs without delay so devices already present are reported.
    requestDetection(std::chrono::milliseconds(0));
}

void GPhotoBrowser::usbDeviceAdded()
{
    // The delay gives a device time to settle. A burst of adds makes requests 1, 2 and 3; the
    // first task to run records 3 as served, so the later two return without a pass.
    requestDetection(m_options.settleDelay);
}

void GPhotoBrowser::usbDeviceRemoved()
{
    requestDetection(std::chrono::milliseconds(0));
}

void GPhotoBrowser::mountsChanged()
{
    requestDetection(std::chrono::milliseconds(0));
}

std::vector<std::shared_ptr<GPhotoCamera>> GPhotoBrowser::devices() const
{
    std::lock_guard lock(m_mutex);
    return m_devices;
}

void GPhotoBrowser::requestDetection(std::chrono::milliseconds delay)
{
    {
        std::lock_guard lock(m_mutex);
        // Before start() nothing is queued.
        if (!m_started)
            return;
    }
    const std::uint64_t request = ++m_requested;
    // The task holds only a weak reference, so queued or delayed tasks do not keep the browser
    // alive.
    std::weak_ptr<GPhotoBrowser> weak = weak_from_this();
    m_worker->postAfter(delay, [weak, request] {
        auto self = weak.lock();
        // A detection that started after this request was made covers it.
        if (!self || self->m_served.load() >= request)
            return;
        self->detect();
    });
}

void GPhotoBrowser::detect()
{
    // Recorded before scanning: a request made during this pass carries a higher number and still
    // gets its own pass.
    m_served = m_requested.load();
    std::vector<DetectedDevice> found;
    // With this bit clear nothing is found, so every listed device is reported gone.
    if (m_mask.load() & 0x1) {
        found = m_options.usbDetector->detect();
        auto volumes = volumesInMountTable(m_options.mountTable);
        found.insert(found.end(), std::make_move_iterator(volumes.begin()), std::make_move_iterator(volumes.end()));
    }
    // Counted before matching erases entries from found.
    const size_t detected = found.size();

    std::vector<std::shared_ptr<GPhotoCamera>> gone;
    std::vector<std::shared_ptr<GPhotoCamera>> kept;
    std::vector<std::shared_ptr<GPhotoCamera>> arrived;
    std::weak_ptr<DeviceBrowserDelegate> target;
    {
        std::lock_guard lock(m_mutex);
        target = m_delegate;
        for (const auto &camera : m_devices) {
            // A listed camera stays only if id, port and model all match. A re-plug that changes
            // the device number makes it gone, and the new address arrives as a new camera. Each
            // match is erased so it cannot serve a second camera.
            const auto match = std::find_if(found.begin(), found.end(), [&](const DetectedDevice &d) {
                return d.identity.persistentId == camera->identity().persistentId
                    && d.address.port == camera->address().port && d.address.model == camera->address().model;
            });
            if (match == found.end()) {
                gone.push_back(camera);
            } else {
                kept.push_back(camera);
                found.erase(match);
            }
        }
        for (auto &device : found) {
            // A new device whose id equals a kept or newly added one is not listed, so ids stay
            // unique in m_devices.
            const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const auto &c) {
                return c->identity().persistentId == device.identity.persistentId;
            }) || std::any_of(arrived.begin(), arrived.end(), [&](const auto &c) {
                return c->identity().persistentId == device.identity.persistentId;
            });
            if (duplicate) {
                qCInfo(lcDevice).noquote() << "not listed:" << quotedForLog(device.address.model) << "at"
                                           << quotedForLog(device.address.port) << "has the id of a listed device,"
                                           << quotedForLog(device.identity.persistentId);
                continue;
            }
            arrived.push_back(GPhotoCamera::create(std::move(device.identity), std::move(device.address)));
        }
        // Kept cameras stay in their old order and arrivals are appended, which is the report
        // order devices() returns.
        m_devices = kept;
        m_devices.insert(m_devices.end(), arrived.begin(), arrived.end());
    }

    qCDebug(lcDevice).noquote() << "detection:" << detected << "devices present," << arrived.size() << "new,"
                                << gone.size() << "gone";
    for (const auto &camera : gone)
        qCInfo(lcDevice).noquote() << "device lost:" << describedForLog(*camera);
    for (const auto &camera : arrived)
        qCInfo(lcDevice).noquote() << "device found:" << describedForLog(*camera) << "by" << identifiedBy(*camera);

    // The delegate is taken once, after the mutex is released, so its callbacks may call back into
    // the browser. Removals are reported before additions, and markRemoved runs even when no
    // delegate is set; the last argument is true for all but the last device of each batch.
    auto delegate = target.lock();
    for (size_t i = 0; i < gone.size(); ++i) {
        gone[i]->markRemoved();
        if (delegate)
            delegate->didRemoveDevice(*this, gone[i], i + 1 < gone.size());
    }
    for (size_t i = 0; i < arrived.size(); ++i) {
        if (delegate)
            delegate->didAddDevice(*this, arrived[i], i + 1 < arrived.size());
    }
    // Counted after the delegate has been told, so a caller waiting for this count sees the
    // callbacks already made.
    ++m_detections;
}

std::shared_ptr<DeviceBrowser> makeDeviceBrowser()
{
    // Default options: the libgphoto2 detector, the process mount table and a watch on the system.
    return GPhotoBrowser::create();
}

} // namespace ic::gphoto
