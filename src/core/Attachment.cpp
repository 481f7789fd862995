#include "core/Attachment.h"

#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

void attachCamera(const std::shared_ptr<ic::CameraDevice> &camera, const std::shared_ptr<MediaLibrary> &library,
                  const std::shared_ptr<TransferEngine> &engine, const std::weak_ptr<ic::DeviceDelegate> &errorDelegate)
{
    library->setDevice(camera);
    library->setDeviceErrorDelegate(errorDelegate);
    // Takes the delegate role over from whoever opened the session; the
    // camera replays its catalogue to the library, which beginLoading has
    // just emptied.
    camera->setDelegate(std::weak_ptr<ic::DeviceDelegate>(std::static_pointer_cast<ic::CameraDeviceDelegate>(library)));
    library->beginLoading();
    if (engine) {
        engine->setLibrary(library);
        engine->setDevice(camera);
    }
}

bool attachCamera(DeviceManager &manager, const QString &deviceId,
                  const std::shared_ptr<MediaLibrary> &library, const std::shared_ptr<TransferEngine> &engine)
{
    const std::shared_ptr<ic::CameraDevice> camera = manager.rawDevice(deviceId);
    if (!camera || !library)
        return false;
    attachCamera(camera, library, engine, std::weak_ptr<ic::DeviceDelegate>(manager.shared_from_this()));
    return true;
}
