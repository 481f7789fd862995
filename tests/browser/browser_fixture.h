#pragma once

#include "browser/BrowserState.h"

#include "app/ContentView.h"

#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QDateTime>

#include <chrono>

#include <memory>
#include <optional>

// A simulated camera with a library and an engine bound to it as the detail
// view binds them, and a browser state over both.
class BrowserRig {
public:
    BrowserRig();

    // A file on the camera; kind by type, dated or not.
    std::shared_ptr<ic::sim::SimFile> file(const QString &name, bool video, qint64 size,
                                           std::optional<QDateTime> created = std::nullopt);
    // Binds, reports the files, completes the catalogue and waits until the
    // library has loaded them.
    bool load(const ic::CameraItemList &files);
    // Binds and waits for the replay; loading goes on.
    bool bind();

    ic::sim::SimService service;
    std::shared_ptr<ic::sim::SimCamera> camera;
    std::shared_ptr<MediaLibrary> library = MediaLibrary::create();
    std::shared_ptr<TransferEngine> engine = TransferEngine::create();
    std::unique_ptr<BrowserState> state;
};

class DeviceDetailView;

// A main window over the simulated service, as the application builds it,
// 1000 x 640 and shown.
struct WindowRig {
    WindowRig();

    // A camera with files IMG_1.JPG ... of 100, 200, ... bytes, dated a day
    // apart from 1 May 2024, its catalogue complete.
    std::shared_ptr<ic::sim::SimCamera> plug(const QString &id, const QString &name, int files,
                                             std::chrono::milliseconds downloadDelay = {});
    // Clicks the device's sidebar row.
    void select(const QString &id);
    DeviceDetailView *detail() const;

    ic::sim::SimService service;
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(service.browser());
    std::unique_ptr<ContentView> window;
};

// A local moment, to the second.
QDateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
