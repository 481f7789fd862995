#pragma once

#include "imagecapture/DeviceBrowser.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace ic {
class SerialQueue;
}

namespace ic::gphoto {

// One device found by a detection pass.
struct DetectedDevice {
    DeviceIdentity identity;
    CameraAddress address;
};

// Finds the cameras on USB that libgphoto2 can drive. Runs on the browser's
// worker; tests put a scripted one in its place.
class UsbDetector {
public:
    virtual ~UsbDetector() = default;
    virtual std::vector<DetectedDevice> detect() = 0;
};

// libgphoto2's detection over its port list, named and identified by udev.
// Opens no device.
std::shared_ptr<UsbDetector> makeUsbDetector();

// The mounted volumes of a mount table (in the format of /proc/self/mounts)
// that hold a DCIM folder: memory cards, reached through libgphoto2's folder
// camera on their disk: port.
std::vector<DetectedDevice> volumesInMountTable(const QString &mountTablePath);

struct BrowserOptions {
    std::shared_ptr<UsbDetector> usbDetector; // none: makeUsbDetector()
    QString mountTable = QStringLiteral("/proc/self/mounts");
    // Watch udev (or poll when no monitor can be made) and the mount table.
    bool watchSystem = true;
    std::chrono::milliseconds settleDelay{1000};
    std::chrono::milliseconds pollInterval{3000};
};

class GPhotoBrowser : public DeviceBrowser, public std::enable_shared_from_this<GPhotoBrowser> {
public:
    static std::shared_ptr<GPhotoBrowser> create(BrowserOptions options = {});
    ~GPhotoBrowser() override;

    void setDelegate(std::weak_ptr<DeviceBrowserDelegate> delegate) override;
    void setBrowsedDeviceTypeMask(std::uint32_t mask) override;
    void start() override;

    // Device events, from udev, the mount watch, or a test. A plug-in is
    // looked at after the settle delay, once for a burst of events; a
    // departure and a mount change at once.
    void usbDeviceAdded();
    void usbDeviceRemoved();
    void mountsChanged();

    // True when no udev monitor could be made and the browser polls.
    bool isPolling() const { return m_polling.load(); }
    // Detection passes run so far.
    int detections() const { return m_detections.load(); }
    // The devices reported and not yet reported gone.
    std::vector<std::shared_ptr<GPhotoCamera>> devices() const;

private:
    explicit GPhotoBrowser(BrowserOptions options);
    void requestDetection(std::chrono::milliseconds delay);
    void detect();

    BrowserOptions m_options;
    std::unique_ptr<SerialQueue> m_worker;
    QObject *m_watcher = nullptr; // lives on the thread that called start()

    mutable std::mutex m_mutex;
    std::weak_ptr<DeviceBrowserDelegate> m_delegate;
    std::vector<std::shared_ptr<GPhotoCamera>> m_devices; // worker writes, in report order
    bool m_started = false;

    std::atomic<std::uint32_t> m_mask{DeviceBrowser::CameraTypeMask};
    std::atomic<std::uint64_t> m_requested{0}; // detection requests made
    std::atomic<std::uint64_t> m_served{0};    // requests covered by a detection that started
    std::atomic<bool> m_polling{false};
    std::atomic<int> m_detections{0};
};

// The browser of the application: real devices, watched for hot-plug.
std::shared_ptr<DeviceBrowser> makeDeviceBrowser();

} // namespace ic::gphoto
