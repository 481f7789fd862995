#pragma once

#include "browser/BrowserState.h"

#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QDateTime>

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

// A local moment, to the second.
QDateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
