#pragma once

#include <QString>

#include <memory>

class DeviceManager;
class MediaLibrary;
class TransferEngine;

// Binds the library and the engine to the camera listed under deviceId:
// the library becomes the camera's delegate and starts loading afresh.
// Returns false, binding and resetting nothing, when no camera is listed
// under that id.
bool attachCamera(const DeviceManager &manager, const QString &deviceId,
                  const std::shared_ptr<MediaLibrary> &library, const std::shared_ptr<TransferEngine> &engine);
