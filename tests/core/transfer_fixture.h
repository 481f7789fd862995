#pragma once

#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"

#include "imagecapture/sim/SimService.h"

#include <QHash>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// A simulated camera bound to a library and an engine, with a destination
// folder inside a temporary root (so that anything written outside the
// destination shows up in the root).
class TransferRig {
public:
    TransferRig();

    std::shared_ptr<ic::sim::SimFile> addFile(ic::sim::FileSpec spec);
    // Binds library and engine to the camera and waits until the catalogue is loaded.
    bool bind();
    MediaItem itemFor(const std::shared_ptr<ic::sim::SimFile> &file) const;
    QList<MediaItem> itemsFor(const QList<std::shared_ptr<ic::sim::SimFile>> &files) const;
    TransferOptions options(bool deleteAfter = false) const;
    // Starts a run and waits until it has returned.
    bool run(const QList<MediaItem> &items, const TransferOptions &options);

    // Every file under the temporary root, relative to it, sorted.
    QStringList filesOnDisk() const;
    QByteArray contents(const QString &relativePath) const;

    ic::sim::SimService service;
    std::shared_ptr<ic::sim::SimCamera> camera;
    std::shared_ptr<MediaLibrary> library = MediaLibrary::create();
    std::shared_ptr<TransferEngine> engine = TransferEngine::create();
    QTemporaryDir root;
    QString destination;
};

// Collects the "[Zelk DELETE]" lines while it lives.
class DiagnosticCapture {
public:
    DiagnosticCapture();
    ~DiagnosticCapture();
    QStringList lines() const;

private:
    std::shared_ptr<QMutex> m_mutex = std::make_shared<QMutex>();
    std::shared_ptr<QStringList> m_lines = std::make_shared<QStringList>();
};

// Counts the notifications of every job of the engine's runs.
class JobNotifications {
public:
    struct Counts {
        int state = 0;
        int bytes = 0;
        int message = 0;
    };
    explicit JobNotifications(TransferEngine &engine);
    Counts of(int jobIndex) const;

private:
    TransferEngine &m_engine;
    std::shared_ptr<QHash<const TransferJob *, Counts>> m_counts =
        std::make_shared<QHash<const TransferJob *, Counts>>();
};
