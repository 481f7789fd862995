#pragma once

#include "imagecapture/Device.h"

#include <cstdint>
#include <memory>

namespace ic {

class DeviceBrowser;

// Notified on a thread of the service, in the order the service produced the events.
class DeviceBrowserDelegate {
public:
    virtual ~DeviceBrowserDelegate() = default;

    virtual void didAddDevice(DeviceBrowser &browser, const std::shared_ptr<Device> &device,
                              bool moreComing) = 0;
    virtual void didRemoveDevice(DeviceBrowser &browser, const std::shared_ptr<Device> &device,
                                 bool moreGoing) = 0;
    virtual void requestsSelectDevice(DeviceBrowser &, const std::shared_ptr<Device> &) {}
};

// Finds devices. Reports every device present when browsing starts and every
// arrival and departure afterwards, to its weakly held delegate.
class DeviceBrowser {
public:
    // Cameras, in local and shared locations.
    static constexpr std::uint32_t CameraTypeMask = 0x301;

    virtual ~DeviceBrowser() = default;

    virtual void setDelegate(std::weak_ptr<DeviceBrowserDelegate> delegate) = 0;
    virtual void setBrowsedDeviceTypeMask(std::uint32_t mask) = 0;
    virtual void start() = 0;
};

} // namespace ic
