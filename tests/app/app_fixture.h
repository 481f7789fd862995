#pragma once

#include "app/DeviceDetail.h"
#include "core/DeviceManager.h"
#include "imagecapture/sim/SimService.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

// The detail column's stand-in for the shell's tests: it only keeps the
// record it was handed, which is what the shell decides.
class RecordDetail : public DeviceDetail {
public:
    RecordDetail(const ConnectedDevice &device, QWidget *parent) : DeviceDetail(parent), m_device(device) {}
    const ConnectedDevice &device() const override { return m_device; }
    void setDevice(const ConnectedDevice &device) override { m_device = device; }

    static DeviceDetail *create(std::shared_ptr<DeviceManager>, const ConnectedDevice &device, QWidget *parent)
    {
        return new RecordDetail(device, parent);
    }

private:
    ConnectedDevice m_device;
};

// A simulated service with its device manager, for the window's tests.
struct AppFixture {
    ic::sim::SimService service;
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(service.browser());

    std::shared_ptr<ic::sim::SimCamera> plug(const QString &id, const QString &name)
    {
        auto camera = service.addCamera({id, name, std::nullopt});
        service.waitForIdle();
        return camera;
    }
    void unplug(const std::shared_ptr<ic::Device> &device)
    {
        service.removeDevice(device);
        service.waitForIdle();
    }
};

// A widget as drawn, at one pixel per point.
inline QImage snapshot(QWidget &widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline bool nearColour(QRgb pixel, QRgb expected, int tolerance = 3)
{
    return qAbs(qRed(pixel) - qRed(expected)) <= tolerance && qAbs(qGreen(pixel) - qGreen(expected)) <= tolerance
        && qAbs(qBlue(pixel) - qBlue(expected)) <= tolerance;
}
