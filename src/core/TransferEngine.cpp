#include "core/TransferEngine.h"

#include "core/Logging.h"
#include "core/MainThread.h"
#include "core/MediaLibrary.h"
#include "core/Text.h"

#include "imagecapture/SafeFileWriter.h"

#include <qcoro/qcorofuture.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <coroutine>
#include <cstdio>
#include <limits>
#include <mutex>

namespace {

// A value handed over once, from any thread, to a coroutine that waits for it
// on the main thread. Only the first resolve() counts; later ones return
// false and change nothing, so a completion, a rejection and a timeout can
// share one guard. Copies share the same wait.
template<typename T>
class OneShot {
public:
    bool resolve(T value) const
    {
        if (m_state->claimed.exchange(true))
            return false;
        runOnMain([state = m_state, value = std::move(value)]() mutable {
            state->value = std::move(value);
            if (auto waiter = std::exchange(state->waiter, {}))
                waiter.resume();
        });
        return true;
    }

    bool await_ready() const noexcept { return m_state->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) const noexcept { m_state->waiter = waiter; }
    T await_resume() const { return std::move(*m_state->value); }

private:
    struct State {
        std::atomic<bool> claimed{false};
        std::optional<T> value;          // main thread only
        std::coroutine_handle<> waiter;  // main thread only
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

struct DownloadOutcome {
    ic::DownloadResult result;
    std::optional<ic::Error> error;
};

// ---------------------------------------------------------------- diagnostics

std::mutex &sinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

TransferEngine::DiagnosticSink &sink()
{
    static TransferEngine::DiagnosticSink s;
    return s;
}

// Standard output only: the log has one line per delete, its outcome.
void writeDiagnostic(const QString &line)
{
    std::lock_guard lock(sinkMutex());
    if (sink()) {
        sink()(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

// A device's name goes into the line as it stands, except that a control
// character cannot break the line or reach the terminal.
QString printableName(const std::optional<QString> &name)
{
    if (!name)
        return QStringLiteral("?");
    QString text = *name;
    for (QChar &c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u'_';
    }
    return text;
}

QString reasonsText(const ic::DeleteFailures &failures)
{
    QStringList keys;
    for (const auto &[reason, item] : failures)
        keys.append(u'"' + reason + u'"');
    return u'[' + keys.join(QStringLiteral(", ")) + u']';
}

QString flagText(bool flag)
{
    return flag ? QStringLiteral("true") : QStringLiteral("false");
}

bool listsFile(const ic::CameraItemList &items, const ic::CameraFile *file)
{
    return std::any_of(items.begin(), items.end(),
                       [file](const std::shared_ptr<ic::CameraItem> &item) { return item.get() == file; });
}

// What a device lists for a file of 4 GiB or more: its size in 32 bits
// cannot tell more.
constexpr qint64 UnknownLargeSize = 0xFFFFFFFF;

// Whether a download delivered what the device announced; the bytes were
// hashed as they arrived.
bool downloadMatches(const ic::DownloadResult &result, qint64 reportedSize)
{
    if (result.savedFilename.isEmpty() || result.savedFilename.contains(u'/'))
        return false;
    // 0 and 0xFFFFFFFF are what a device lists when it does not know the size
    // (the latter for 4 GiB and more): the backend vouches for such a copy.
    return reportedSize <= 0 || reportedSize == UnknownLargeSize || result.byteCount == reportedSize;
}

// Runs on a worker: reads the saved file back and checks it is what arrived,
// so that a delete relies on the disk and not on what was meant to go there.
bool savedFileMatches(const QString &folder, const ic::DownloadResult &result)
{
    qint64 size = -1;
    const auto hash = ic::hashFile(QDir(folder).filePath(result.savedFilename), &size);
    return hash && *hash == result.contentHash && size == result.byteCount;
}

// Runs on a worker: flushes the folder of a saved file and, unless this run
// already did, each folder above it up to the destination, since a subfolder
// made for the file lasts a crash only once its parent is flushed too. (The
// entries above do not change again while the run goes on.)
bool flushFolders(const TransferEngine::FolderSync &sync, const QString &folder, const QString &destination,
                  bool upwardFlushed)
{
    const QString top = QDir::cleanPath(destination);
    QString dir = QDir::cleanPath(folder);
    for (;;) {
        if (sync(dir))
            return false;
        if (upwardFlushed || dir == top || !dir.startsWith(top + u'/'))
            return true;
        dir = QFileInfo(dir).path();
    }
}

// The run's line in the log: what it did to how many files, and how long it took.
void logRunEnd(const QList<std::shared_ptr<TransferJob>> &jobs, const TransferOptions &options, qint64 savedBytes,
               qint64 elapsedMs)
{
    qsizetype saved = 0, failed = 0, deleted = 0;
    for (const auto &job : jobs) {
        switch (job->state()) {
        case TransferJob::State::deletedFromDevice:
            ++deleted;
            Q_FALLTHROUGH();
        case TransferJob::State::done:
            ++saved;
            break;
        case TransferJob::State::failed:
            ++failed;
            break;
        default:
            break;
        }
    }
    QString line = QStringLiteral("run ended after %1 s: %2 files, %3 saved (%4 bytes), %5 failed")
                       .arg(QString::number(double(elapsedMs) / 1000.0, 'f', 2))
                       .arg(jobs.size())
                       .arg(saved)
                       .arg(savedBytes)
                       .arg(failed);
    if (options.deleteFromDeviceAfterTransfer)
        line += QStringLiteral(", %1 deleted from the device, %2 saved but kept on it").arg(deleted).arg(saved - deleted);
    qCInfo(lcTransfer).noquote() << line;
}

// On a worker: removes the file a download saved, if it is still that file.
QFuture<bool> removeOwnCopy(const QString &folder, const ic::DownloadResult &result)
{
    return QtConcurrent::run([folder, result] { return ic::removeSavedFile(folder, result); });
}

// Sizes come from the device: a nonsense size must not overflow the sum.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

} // namespace

// ---------------------------------------------------------------- engine

std::shared_ptr<TransferEngine> TransferEngine::create()
{
    return std::shared_ptr<TransferEngine>(new TransferEngine());
}

TransferEngine::TransferEngine()
    : m_folderSync(ic::syncFolder)
{
}

TransferEngine::~TransferEngine() = default;

double TransferEngine::progress() const
{
    if (m_totalBytes < 1)
        return 0.0;
    const double fraction = static_cast<double>(m_transferredBytes) / static_cast<double>(m_totalBytes);
    return fraction > 1.0 ? 1.0 : fraction;
}

void TransferEngine::setDiagnosticSink(DiagnosticSink newSink)
{
    std::lock_guard lock(sinkMutex());
    sink() = std::move(newSink);
}

void TransferEngine::setFolderSync(FolderSync sync)
{
    m_folderSync = sync ? std::move(sync) : FolderSync(ic::syncFolder);
}

void TransferEngine::setJobs(QList<std::shared_ptr<TransferJob>> jobs)
{
    m_jobs = std::move(jobs);
    Q_EMIT jobsChanged();
}

void TransferEngine::setIsRunning(bool running)
{
    m_isRunning = running;
    Q_EMIT isRunningChanged();
}

void TransferEngine::setTotalBytes(qint64 bytes)
{
    m_totalBytes = bytes;
    Q_EMIT totalBytesChanged();
}

void TransferEngine::setTransferredBytes(qint64 bytes)
{
    m_transferredBytes = bytes;
    Q_EMIT transferredBytesChanged();
}

void TransferEngine::setDeviceWarning(std::optional<QString> warning)
{
    m_deviceWarning = std::move(warning);
    Q_EMIT deviceWarningChanged();
}

QCoro::Task<> TransferEngine::start(QList<MediaItem> items, TransferOptions options)
{
    // The run holds the engine and the catalogue until it ends.
    const auto self = shared_from_this();
    const auto library = m_library.lock();
    // One run at a time: a second one would write the same jobs and counts.
    if (!library || m_isRunning)
        co_return;

    setIsRunning(true);
    setDeviceWarning(std::nullopt);
    QElapsedTimer clock;
    clock.start();

    QList<std::shared_ptr<TransferJob>> jobs;
    jobs.reserve(items.size());
    qint64 total = 0;
    for (const MediaItem &item : items) {
        jobs.append(std::make_shared<TransferJob>(item));
        total = saturatingAdd(total, item.sizeBytes);
    }
    setJobs(jobs);
    setTotalBytes(total);
    setTransferredBytes(0);

    if (options.deleteFromDeviceAfterTransfer) {
        if (const auto camera = m_device.lock(); camera && camera->isLocked())
            setDeviceWarning(localized(
                "iPhone is locked — please unlock with your passcode so files can be deleted after transfer."));
    }

    if (!jobs.isEmpty()) {
        // A run killed mid-write may have left temporary files where there
        // are no unnamed files (FAT, exFAT); this run clears them first.
        QFuture<int> swept = QtConcurrent::run([destination = options.destinationURL] {
            return ic::removeAbandonedFiles(destination, 2);
        });
        const int removed = co_await swept;
        if (removed > 0)
            qCDebug(lcTransfer) << "removed" << removed << "files a stopped run left in" << options.destinationURL;
    }

    qCDebug(lcTransfer).noquote() << "run started:" << jobs.size() << "files," << total << "bytes, into"
                                  << ic::quotedForLog(options.destinationURL) + u','
                                  << (options.deleteFromDeviceAfterTransfer ? "deleting them from the device"
                                                                            : "keeping them on the device");
    // Without deletion a file is flushed and named while the next one is
    // read: a job lets the run go on once its bytes are in, and the run waits
    // for the job before it to end first, so at most one file is saved while
    // another downloads. With deletion every step of a file (save, flush,
    // check, delete) ends before the next file is asked for.
    RunState run;
    std::optional<QCoro::Task<>> saving;
    for (const auto &job : jobs) {
        OneShot<bool> received;
        QCoro::Task<> running = runJob(job, library, options, run, [received] { received.resolve(true); });
        if (!running.isReady()) {
            const bool arrived = co_await received;
            Q_UNUSED(arrived);
        }
        if (saving) {
            QCoro::Task<> previous = std::move(*saving);
            saving.reset();
            co_await previous;
        }
        saving.emplace(std::move(running));
    }
    if (saving) {
        QCoro::Task<> last = std::move(*saving);
        saving.reset();
        co_await last;
    }
    logRunEnd(jobs, options, m_transferredBytes, clock.elapsed());

    setIsRunning(false);
}

QCoro::Task<> TransferEngine::runJob(std::shared_ptr<TransferJob> job, std::shared_ptr<MediaLibrary> library,
                                     TransferOptions options, RunState &run, std::function<void()> received)
{
    const auto file = library->rawFiles().value(job->item().id);
    if (!file) {
        qCWarning(lcTransfer) << "job failed, no longer on the device:" << job->item().filename;
        job->setState(TransferJob::State::failed);
        job->setErrorMessage(localized("File no longer available on device."));
        received();
        co_return;
    }
    job->setState(TransferJob::State::transferring);

    QCoro::Task<bool> downloading = download(job, file, options, run, received);
    const bool saved = co_await downloading;
    if (saved && options.deleteFromDeviceAfterTransfer) {
        QCoro::Task<> deleting = deleteFromDevice(file, job);
        co_await deleting;
    }
    received();
}

// A file counts as done only once it is safely on disk, so `done` always
// means that and a delete can rely on it. When the run deletes, the saved
// file is also read back and its folders flushed before that. A copy that
// fails the check ends the job failed, is never deleted from the device, and
// is removed from the disk when it was this download's own file.
QCoro::Task<bool> TransferEngine::download(std::shared_ptr<TransferJob> job, std::shared_ptr<ic::CameraFile> file,
                                           TransferOptions options, RunState &run, std::function<void()> received)
{
    const MediaItem item = job->item();
    QString subfolder;
    const QString target = plannedDestination(item, options, &subfolder);
    // Making a subfolder touches the disk: off the main thread, and not again
    // while the next files go to the same one. (Futures and tasks are named before they are awaited:
    // g++ 12 destroys temporaries of an awaited full-expression twice.)
    if (!subfolder.isEmpty() && subfolder != run.madeFolder) {
        QFuture<void> made = QtConcurrent::run([subfolder] { QDir().mkpath(subfolder); });
        co_await made;
        run.madeFolder = subfolder;
    }
    const QFileInfo targetInfo(target);
    const QString folder = targetInfo.path();

    OneShot<DownloadOutcome> downloaded;
    ic::DownloadOptions asked{folder, targetInfo.fileName(), true, options.deleteFromDeviceAfterTransfer};
    if (!options.deleteFromDeviceAfterTransfer)
        asked.received = std::move(received);
    file->requestDownload(asked,
                          [downloaded](const ic::DownloadResult &result, std::optional<ic::Error> error) {
                              downloaded.resolve(DownloadOutcome{result, std::move(error)});
                          });
    const DownloadOutcome outcome = co_await downloaded;
    if (outcome.error) {
        qCWarning(lcTransfer).noquote() << "download failed:" << ic::quotedForLog(item.filename) + u':'
                                        << outcome.error->localizedDescription;
        job->setState(TransferJob::State::failed);
        job->setErrorMessage(outcome.error->localizedDescription);
        co_return false;
    }

    const ic::DownloadResult result = outcome.result;
    bool verified = downloadMatches(result, item.sizeBytes);
    if (verified && options.deleteFromDeviceAfterTransfer) {
        // The folder is flushed only when the original is about to go: until
        // then a crash cannot lose the file, and a flush per file costs
        // milliseconds.
        const FolderSync syncFolder = m_folderSync;
        const QString destination = options.destinationURL;
        const bool upwardFlushed = run.flushedUpward.contains(folder);
        enum Check { Durable, Mismatch, NotFlushed };
        QFuture<Check> check = QtConcurrent::run([folder, result, syncFolder, destination, upwardFlushed] {
            if (!savedFileMatches(folder, result))
                return Mismatch;
            return flushFolders(syncFolder, folder, destination, upwardFlushed) ? Durable : NotFlushed;
        });
        const Check checked = co_await check;
        if (checked == Durable)
            run.flushedUpward.insert(folder);
        if (checked == NotFlushed) {
            // The copy is whole but may not outlast a crash: it stays, and
            // the original stays on the device.
            job->setState(TransferJob::State::failed);
            job->setErrorMessage(localized("The saved file could not be verified."));
            co_return false;
        }
        verified = checked == Durable;
    }
    if (!verified) {
        qCWarning(lcTransfer) << "saved file failed its check, kept on the device:" << target;
        if (result.newFile && !result.savedFilename.isEmpty() && !result.savedFilename.contains(u'/')) {
            // Wrong bytes under the file's name would make the next run save
            // the right ones beside them; the device still holds the original.
            // Only the very file this download saved goes: another run may
            // have saved its own under that name since.
            const QString path = QDir(folder).filePath(result.savedFilename);
            QFuture<bool> removed = removeOwnCopy(folder, result);
            // Awaited on its own line: g++ 12 crashes on this coroutine, for
            // some source paths, when the await sits in the condition.
            const bool gone = co_await removed;
            if (!gone)
                qCWarning(lcTransfer) << "could not remove the unverified copy" << path;
        }
        job->setState(TransferJob::State::failed);
        job->setErrorMessage(localized("The saved file could not be verified."));
        co_return false;
    }

    qCDebug(lcTransfer).noquote() << (result.newFile ? "saved" : "found already saved") << ic::quotedForLog(item.filename)
                                  << "as" << ic::quotedForLog(QDir(folder).filePath(result.savedFilename)) + u','
                                  << result.byteCount << "bytes";
    // A file listed at the size that stands for "4 GiB or more" counts, and
    // is shown, with the bytes saved; the run's total takes them in its place.
    qint64 saved = item.sizeBytes;
    if (item.sizeBytes == UnknownLargeSize && result.byteCount != item.sizeBytes) {
        saved = result.byteCount;
        setTotalBytes(saturatingAdd(m_totalBytes, saved - item.sizeBytes));
    }
    job->setBytesTransferred(saved);
    setTransferredBytes(saturatingAdd(m_transferredBytes, saved));
    job->setState(TransferJob::State::done);
    co_return true;
}

QCoro::Task<> TransferEngine::deleteFromDevice(std::shared_ptr<ic::CameraFile> file, std::shared_ptr<TransferJob> job)
{
    const auto camera = m_device.lock();
    if (!camera) {
        qCWarning(lcTransfer) << "delete skipped, the device is gone:" << job->item().filename;
        job->setErrorMessage(localized("Transferred ✓ · Delete failed (no device)"));
        co_return;
    }
    if (camera->isLocked()) {
        qCWarning(lcTransfer) << "delete skipped, the device is locked:" << job->item().filename;
        job->setErrorMessage(localized("Transferred ✓ · Delete failed — iPhone locked"));
        co_return;
    }
    writeDiagnostic(QStringLiteral("[Zelk DELETE] requesting delete for: ") + printableName(file->name()));

    // Whichever comes first of the rejection, the completion and the time
    // limit decides; the others only write their lines.
    OneShot<bool> deleted;
    const ic::CameraFile *const target = file.get();
    const bool accepted = camera->requestDeleteFiles(
        {file},
        [](const ic::DeleteFailures &failures) {
            writeDiagnostic(QStringLiteral("[Zelk DELETE] deleteFailed reasons: ") + reasonsText(failures));
        },
        [deleted, target](const ic::DeleteResult &result, std::optional<ic::Error> error) {
            if (error) {
                writeDiagnostic(QStringLiteral("[Zelk DELETE] completion error: ") + error->localizedDescription);
                deleted.resolve(false);
                return;
            }
            // By identity: another object for the same file does not confirm this one.
            const bool succeeded = listsFile(result.successful, target);
            const bool failed = listsFile(result.failed, target);
            writeDiagnostic(QStringLiteral("[Zelk DELETE] completion: succeeded=%1 failed=%2")
                                .arg(flagText(succeeded), flagText(failed)));
            deleted.resolve(succeeded && !failed);
        });
    QTimer limit;
    if (!accepted) {
        writeDiagnostic(QStringLiteral("[Zelk DELETE] requestDeleteFiles returned nil progress — request rejected"));
        deleted.resolve(false);
    } else {
        // A device that never answers must not hold the run forever.
        limit.setSingleShot(true);
        limit.callOnTimeout([deleted] { deleted.resolve(false); });
        limit.start(m_deleteTimeout);
    }

    const bool confirmed = co_await deleted;
    limit.stop();
    if (!confirmed) {
        qCWarning(lcTransfer) << "delete failed, the file stays on the device:" << job->item().filename;
        job->setErrorMessage(localized("Transferred ✓ · Delete failed"));
        co_return;
    }
    qCDebug(lcTransfer) << "deleted from the device:" << job->item().filename;
    job->setState(TransferJob::State::deletedFromDevice);
    if (const auto library = m_library.lock())
        library->removeItem(job->item().id);
}
