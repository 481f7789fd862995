#pragma once

#include "core/DeviceManager.h"
#include "imagecapture/sim/SimService.h"

#include <QImage>
#include <QString>
#include <QWidget>

#include <memory>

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
