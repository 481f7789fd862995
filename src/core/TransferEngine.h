#pragma once

#include "core/MediaItem.h"
#include "core/TransferJob.h"
#include "core/TransferOptions.h"

#include "imagecapture/Device.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QObject>
#include <QSet>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class MediaLibrary;

// Copies a selection of files from the bound camera into the destination
// tree, one file at a time, and deletes each from the device on request once
// the saved copy has been verified. Runs on the main thread as a coroutine.
class TransferEngine : public QObject, public std::enable_shared_from_this<TransferEngine> {
    Q_OBJECT
    Q_PROPERTY(QList<std::shared_ptr<TransferJob>> jobs READ jobs NOTIFY jobsChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY totalBytesChanged)
    Q_PROPERTY(qint64 transferredBytes READ transferredBytes NOTIFY transferredBytesChanged)
    Q_PROPERTY(std::optional<QString> deviceWarning READ deviceWarning NOTIFY deviceWarningChanged)

public:
    static std::shared_ptr<TransferEngine> create();
    ~TransferEngine() override;

    const QList<std::shared_ptr<TransferJob>> &jobs() const { return m_jobs; }
    bool isRunning() const { return m_isRunning; }
    qint64 totalBytes() const { return m_totalBytes; }
    qint64 transferredBytes() const { return m_transferredBytes; }
    const std::optional<QString> &deviceWarning() const { return m_deviceWarning; }
    double progress() const;

    std::shared_ptr<MediaLibrary> library() const { return m_library.lock(); }
    void setLibrary(std::weak_ptr<MediaLibrary> library) { m_library = std::move(library); }
    std::shared_ptr<ic::CameraDevice> device() const { return m_device.lock(); }
    void setDevice(std::weak_ptr<ic::CameraDevice> device) { m_device = std::move(device); }

    // Returns when the run has ended.
    QCoro::Task<> start(QList<MediaItem> items, TransferOptions options);

    // The target file of an item; creates its subfolder when one applies.
    // The file name and the custom subfolder are made safe, so the result
    // always lies inside the destination folder.
    static QString destinationURL(const MediaItem &item, const TransferOptions &options);

    // How long an accepted delete request may stay unanswered: a backstop for
    // a device that never answers at all. The device answers first: a camera
    // bounds each delete itself (a minute), counted from when its worker takes
    // the request up, which may be later than when it was asked; a backstop as
    // short as that could call a delete failed that the device then confirms.
    void setDeleteTimeout(std::chrono::milliseconds timeout) { m_deleteTimeout = timeout; }

    // Flushes a destination folder before an original is deleted from the
    // device (runs on a worker thread; nullopt when done). ic::syncFolder
    // unless a test installs its own; an empty function restores it.
    using FolderSync = std::function<std::optional<ic::Error>(const QString &folder)>;
    void setFolderSync(FolderSync sync);

    // Where the "[Zelk DELETE]" lines go: standard output, flushed per line,
    // unless a test installs its own sink. Called from any thread, one line
    // at a time; an empty function restores standard output.
    using DiagnosticSink = std::function<void(const QString &line)>;
    static void setDiagnosticSink(DiagnosticSink sink);

Q_SIGNALS:
    void jobsChanged();
    void isRunningChanged();
    void totalBytesChanged();
    void transferredBytesChanged();
    void deviceWarningChanged();

private:
    TransferEngine();

    // What one run remembers from job to job.
    struct RunState {
        QString madeFolder; // the subfolder made last
        // Folders whose own entries, up to the destination, were flushed in
        // this run: later files there need only their folder flushed.
        QSet<QString> flushedUpward;
    };

    // "received" is called once the file's bytes have all arrived (the
    // device is free for the next file) or, at the latest, when the job ends.
    QCoro::Task<> runJob(std::shared_ptr<TransferJob> job, std::shared_ptr<MediaLibrary> library,
                         TransferOptions options, RunState &run, std::function<void()> received);
    // Downloads and verifies one file; true when it is saved.
    QCoro::Task<bool> download(std::shared_ptr<TransferJob> job, std::shared_ptr<ic::CameraFile> file,
                               TransferOptions options, RunState &run, std::function<void()> received);
    // The target file of an item, without touching the disk; the subfolder
    // that has to be made for it, or empty.
    static QString plannedDestination(const MediaItem &item, const TransferOptions &options, QString *subfolder);
    QCoro::Task<> deleteFromDevice(std::shared_ptr<ic::CameraFile> file, std::shared_ptr<TransferJob> job);

    void setJobs(QList<std::shared_ptr<TransferJob>> jobs);
    void setIsRunning(bool running);
    void setTotalBytes(qint64 bytes);
    void setTransferredBytes(qint64 bytes);
    void setDeviceWarning(std::optional<QString> warning);

    QList<std::shared_ptr<TransferJob>> m_jobs;
    bool m_isRunning = false;
    qint64 m_totalBytes = 0;
    qint64 m_transferredBytes = 0;
    std::optional<QString> m_deviceWarning;
    std::weak_ptr<MediaLibrary> m_library;
    std::weak_ptr<ic::CameraDevice> m_device;
    std::chrono::milliseconds m_deleteTimeout{5 * 60000};
    FolderSync m_folderSync;
};
