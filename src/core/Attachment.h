#pragma once

#include <QString>

#include <memory>

class DeviceManager;
class MediaLibrary;
class TransferEngine;

namespace ic {
class CameraDevice;
class DeviceDelegate;
}

// Binds the library and the engine (if any) to the camera: the library
// becomes the camera's delegate and starts loading afresh (the camera replays
// its catalogue to it), and passes the device's errors on to errorDelegate.
void attachCamera(const std::shared_ptr<ic::CameraDevice> &camera, const std::shared_ptr<MediaLibrary> &library,
                  const std::shared_ptr<TransferEngine> &engine,
                  const std::weak_ptr<ic::DeviceDelegate> &errorDelegate = {});

// The same for the camera listed under deviceId, with the manager taking the
// device's errors (its lastError). Returns false, binding and resetting
// nothing, when no camera is listed under that id.
bool attachCamera(DeviceManager &manager, const QString &deviceId,
                  const std::shared_ptr<MediaLibrary> &library, const std::shared_ptr<TransferEngine> &engine);
