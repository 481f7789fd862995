#pragma once

#include "core/ConnectedDevice.h"

#include <QWidget>

#include <functional>
#include <memory>

class DeviceManager;

// What the detail column shows for the selected device. The column keeps
// one for as long as it shows a device and hands it each new record, so what
// the detail owns carries over when the selection moves to another device;
// it is destroyed when the welcome view takes the column.
class DeviceDetail : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;

    virtual const ConnectedDevice &device() const = 0;
    virtual void setDevice(const ConnectedDevice &device) = 0;
};

// Builds the detail for a device. The shell is given one by whoever composes
// the window (the executable's entry), since the detail view lives in the
// browser layer above this one.
using DeviceDetailFactory = std::function<DeviceDetail *(std::shared_ptr<DeviceManager> manager,
                                                         const ConnectedDevice &device, QWidget *parent)>;
