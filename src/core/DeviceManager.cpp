/*
 * Implements the device manager. create wires the browser to the new manager and starts scanning.
 * Browser and device callbacks move to the main thread through runOnMain, and the handle methods
 * keep m_devices, m_rawDevices and the connected device consistent by persistent id. connect makes
 * the manager the chosen camera's delegate, so session failures come back as lastError. Every
 * state write emits its signal, even when the value is unchanged.
 */
#include "core/DeviceManager.h"

#include "core/MainThread.h"
#include "core/Text.h"

std::shared_ptr<DeviceManager> DeviceManager::create(std::shared_ptr<ic::DeviceBrowser> browser)
{
    // A factory is needed because the delegate is a weak_ptr to the manager, which can exist only
    // once a shared_ptr owns it.
    std::shared_ptr<DeviceManager> manager(new DeviceManager(std::move(browser)));
    manager->m_browser->setDelegate(std::weak_ptr<ic::DeviceBrowserDelegate>(manager));
    manager->m_browser->setBrowsedDeviceTypeMask(ic::DeviceBrowser::CameraTypeMask);
    manager->startScanning();
    return manager;
}

DeviceManager::DeviceManager(std::shared_ptr<ic::DeviceBrowser> browser)
    : m_browser(std::move(browser))
{
}

DeviceManager::~DeviceManager() = default;

void DeviceManager::startScanning()
{
    // A repeat call neither re-emits nor restarts the browser.
    if (m_isScanning)
        return;
    m_isScanning = true;
    Q_EMIT isScanningChanged();
    m_browser->start();
}

void DeviceManager::connect(const ConnectedDevice &device)
{
    const auto camera = m_rawDevices.value(device.id);
    if (!camera) {
        setLastError(localized("Device no longer available."));
        return;
    }
    // Takes the delegate role so that didOpenSession and didEncounterError reach this manager.
    camera->setDelegate(std::weak_ptr<ic::DeviceDelegate>(shared_from_this()));
    camera->requestOpenSession();
    // Recorded at once, before the session has opened; a later failure shows up only as lastError.
    setConnectedDevice(device);
}

std::optional<ConnectedDevice> DeviceManager::makeConnectedDevice(const std::shared_ptr<ic::Device> &device)
{
    if (!device)
        return std::nullopt;
    const std::optional<QString> id = device->persistentIDString();
    if (!id)
        return std::nullopt;
    const std::optional<QString> name = device->name();
    const QString lower = name.value_or(QString()).toLower();

    ConnectedDevice::Kind kind = ConnectedDevice::Kind::other;
    // Matching uses the lowercased name and checks iPad first; e.g. a name "My IPHONE 15" gives
    // iPhone, while a camera device with neither word gives camera.
    if (lower.contains(QLatin1String("ipad")))
        kind = ConnectedDevice::Kind::iPad;
    else if (lower.contains(QLatin1String("iphone")))
        kind = ConnectedDevice::Kind::iPhone;
    else if (std::dynamic_pointer_cast<ic::CameraDevice>(device))
        kind = ConnectedDevice::Kind::camera;

    return ConnectedDevice{*id, name.value_or(QStringLiteral("Unbekannt")), kind, device->serialNumberString()};
}

void DeviceManager::didAddDevice(ic::DeviceBrowser &, const std::shared_ptr<ic::Device> &device, bool)
{
    // Captures a shared self so the manager outlives the move to the main thread.
    runOnMain([self = shared_from_this(), device] { self->handleAdded(device); });
}

void DeviceManager::didRemoveDevice(ic::DeviceBrowser &, const std::shared_ptr<ic::Device> &device, bool)
{
    runOnMain([self = shared_from_this(), device] { self->handleRemoved(device); });
}

void DeviceManager::handleAdded(const std::shared_ptr<ic::Device> &device)
{
    const std::optional<ConnectedDevice> record = makeConnectedDevice(device);
    if (!record)
        return;
    // Devices other than cameras are dropped even when they have an id.
    auto camera = std::dynamic_pointer_cast<ic::CameraDevice>(device);
    if (!camera)
        return;
    // The raw map always takes the newest object for an id, while the listed record stays
    // unchanged.
    m_rawDevices.insert(record->id, camera);
    for (const ConnectedDevice &listed : std::as_const(m_devices)) {
        if (listed.id == record->id)
            return; // the first report's record stays
    }
    m_devices.append(*record);
    Q_EMIT devicesChanged();
}

void DeviceManager::handleRemoved(const std::shared_ptr<ic::Device> &device)
{
    const std::optional<QString> id = device ? device->persistentIDString() : std::nullopt;
    if (!id)
        return;
    m_rawDevices.remove(*id);
    m_devices.removeIf([&](const ConnectedDevice &d) { return d.id == *id; });
    Q_EMIT devicesChanged(); // one write, even when nothing matched
    // Clears the connection when the removed device was the connected one.
    if (m_connectedDevice && m_connectedDevice->id == *id)
        setConnectedDevice(std::nullopt);
}

void DeviceManager::didOpenSession(const std::shared_ptr<ic::Device> &, std::optional<ic::Error> error)
{
    // Success needs no action, since connect has already set the connected device.
    if (!error)
        return;
    runOnMain([self = shared_from_this(), error] {
        // The prefix is a fixed text, not looked up.
        self->setLastError(QStringLiteral("Verbindung fehlgeschlagen: ") + error->localizedDescription);
    });
}

void DeviceManager::didEncounterError(const std::shared_ptr<ic::Device> &, std::optional<ic::Error> error)
{
    if (!error)
        return;
    runOnMain([self = shared_from_this(), error] { self->setLastError(error->localizedDescription); });
}

void DeviceManager::setConnectedDevice(std::optional<ConnectedDevice> device)
{
    m_connectedDevice = std::move(device);
    Q_EMIT connectedDeviceChanged();
}

void DeviceManager::setLastError(QString text)
{
    m_lastError = std::move(text);
    Q_EMIT lastErrorChanged();
}
