/*
 * Declares the manager that mirrors the image-capture browser's camera list into Qt properties and
 * holds the connected device. It is both the browser's delegate and a device delegate, and it is
 * reached through shared_from_this, so it must be owned by a shared_ptr, which create guarantees.
 * Listed records and raw camera objects are kept side by side under the same persistent id.
 */
#pragma once

#include "core/ConnectedDevice.h"

#include "imagecapture/DeviceBrowser.h"

#include <QHash>
#include <QList>
#include <QObject>

#include <memory>
#include <optional>

// Lists the camera devices that the image-capture service reports and opens
// a session on the one the user connects. One per process; state changes
// only on the main thread.
class DeviceManager : public QObject,
                      public ic::DeviceBrowserDelegate,
                      public ic::DeviceDelegate,
                      public std::enable_shared_from_this<DeviceManager> {
    Q_OBJECT
    Q_PROPERTY(QList<ConnectedDevice> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(std::optional<ConnectedDevice> connectedDevice READ connectedDevice NOTIFY connectedDeviceChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(std::optional<QString> lastError READ lastError NOTIFY lastErrorChanged)

public:
    // Builds a manager over the given browser; it is browsing on return.
    static std::shared_ptr<DeviceManager> create(std::shared_ptr<ic::DeviceBrowser> browser);
    ~DeviceManager() override;

    const QList<ConnectedDevice> &devices() const { return m_devices; }
    const std::optional<ConnectedDevice> &connectedDevice() const { return m_connectedDevice; }
    bool isScanning() const { return m_isScanning; }
    const std::optional<QString> &lastError() const { return m_lastError; }

    const std::shared_ptr<ic::DeviceBrowser> &browser() const { return m_browser; }
    // Raw cameras by persistent id, using the same ids as devices().
    const QHash<QString, std::shared_ptr<ic::CameraDevice>> &rawDevices() const { return m_rawDevices; }
    // Null when no camera is listed under id.
    std::shared_ptr<ic::CameraDevice> rawDevice(const QString &id) const { return m_rawDevices.value(id); }

    void startScanning();
    void connect(const ConnectedDevice &device);

    // Gives none when the device is null or has no persistent id; the kind is taken from the name
    // before the device's type is checked.
    static std::optional<ConnectedDevice> makeConnectedDevice(const std::shared_ptr<ic::Device> &device);

    // ic::DeviceBrowserDelegate
    void didAddDevice(ic::DeviceBrowser &browser, const std::shared_ptr<ic::Device> &device,
                      bool moreComing) override;
    void didRemoveDevice(ic::DeviceBrowser &browser, const std::shared_ptr<ic::Device> &device,
                         bool moreGoing) override;

    // ic::DeviceDelegate
    void didOpenSession(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error) override;
    void didEncounterError(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error) override;

Q_SIGNALS:
    void devicesChanged();
    void connectedDeviceChanged();
    void isScanningChanged();
    void lastErrorChanged();

private:
    // Private, so every instance comes from create and is owned by a shared_ptr.
    explicit DeviceManager(std::shared_ptr<ic::DeviceBrowser> browser);

    void handleAdded(const std::shared_ptr<ic::Device> &device);
    void handleRemoved(const std::shared_ptr<ic::Device> &device);
    void setConnectedDevice(std::optional<ConnectedDevice> device);
    void setLastError(QString text);

    // Kept in order of first report; an id appears at most once.
    QList<ConnectedDevice> m_devices;
    std::optional<ConnectedDevice> m_connectedDevice;
    // Only startScanning writes this flag, and only to true.
    bool m_isScanning = false;
    std::optional<QString> m_lastError;
    std::shared_ptr<ic::DeviceBrowser> m_browser;
    QHash<QString, std::shared_ptr<ic::CameraDevice>> m_rawDevices;
};
