#pragma once

#include <QString>

#include <memory>

class DeviceManager;
class MediaLibrary;
class TransferEngine;

// Binds the library and the engine to the camera listed under deviceId:
// the library becomes the camera's delegate and starts loading afresh, and
// passes the device's errors on to the manager (its lastError).
// Returns false, binding and resetting nothing, when no camera is listed
// under that id.
bool attachCamera(DeviceManager &manager, const QString &deviceId,
                  const std::shared_ptr<MediaLibrary> &library, const std::shared_ptr<TransferEngine> &engine);
