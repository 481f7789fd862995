/*
 * Simulates an image-capture service inside the process. A browser reports devices to its
 * delegate, and each camera answers thumbnail, download and delete requests on its own serial
 * queue. Downloads are written through a SafeFileWriter and may be saved on a shared saving queue.
 * Every queue the service uses is listed in a shared QueueRegistry, so waitForIdle can tell when
 * nothing is pending. Files hold only a weak pointer to their camera: once the camera is gone,
 * their answers go through the registry's orphan queue and still arrive off the caller's thread.
 */
#include "imagecapture/sim/SimService.h"

#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/SerialQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <thread>
#include <unordered_set>

namespace ic::sim {

// Every queue of the service, so that waitForIdle can tell when all are quiet.
// Shared with the cameras, which may outlive the service.
struct QueueRegistry {
    // Guards both queues and retired; it is mutable so that the const idle() can lock it.
    mutable std::mutex mutex;
    // Non-owning pointers: the browser adds and removes its own queue, and cameras add theirs and
    // later retire it.
    std::vector<SerialQueue *> queues;
    // Answers the requests of files whose camera is gone.
    SerialQueue orphans{QStringLiteral("sim-orphans")};
    // Saves downloaded files while the next download runs.
    SerialQueue saving{QStringLiteral("sim-saving")};

    // The registry's own two queues count toward idleness from the start.
    QueueRegistry() { queues.insert(queues.end(), {&orphans, &saving}); }

    void add(SerialQueue *q)
    {
        std::lock_guard lock(mutex);
        queues.push_back(q);
    }
    void remove(SerialQueue *q)
    {
        std::lock_guard lock(mutex);
        // Removes every occurrence of the queue; a queue that is not listed leaves the list
        // unchanged.
        queues.erase(std::remove(queues.begin(), queues.end(), q), queues.end());
    }
    // A camera released on its own queue's thread cannot wait for that queue:
    // the queue stays here, and counts, until it has answered what it held.
    void retire(std::unique_ptr<SerialQueue> q)
    {
        std::lock_guard lock(mutex);
        // The pointer leaves the plain list, but the queue itself moves into retired, which keeps
        // it alive after the camera gives it up.
        queues.erase(std::remove(queues.begin(), queues.end(), q.get()), queues.end());
        retired.push_back(std::move(q));
        // A queue that is already idle is destroyed here at once.
        pruneLocked();
    }
    // Prunes first, so a retired queue that has drained no longer blocks. The result is false
    // while any retired queue is still busy or any listed queue is not idle.
    bool idle() const
    {
        std::lock_guard lock(mutex);
        pruneLocked();
        return retired.empty()
            && std::all_of(queues.begin(), queues.end(), [](SerialQueue *q) { return q->isIdle(); });
    }

private:
    // Destroys the retired queues that report idle. The caller must hold mutex.
    void pruneLocked() const
    {
        retired.erase(std::remove_if(retired.begin(), retired.end(),
                                     [](const std::unique_ptr<SerialQueue> &q) { return q->isIdle(); }),
                      retired.end());
    }
    mutable std::vector<std::unique_ptr<SerialQueue>> retired;
};

// ---------------------------------------------------------------- folders, files

SimFolder::SimFolder(std::optional<QString> name, std::shared_ptr<CameraFolder> parent)
    : m_name(std::move(name))
    , m_parent(std::move(parent))
{
}

// The registry is copied while the camera is still alive, so the file can reach the orphan queue
// after its camera is destroyed.
SimFile::SimFile(std::weak_ptr<SimCamera> camera, FileSpec spec)
    : m_camera(std::move(camera))
    , m_spec(std::move(spec))
{
    if (auto c = m_camera.lock())
        m_registry = c->m_registry;
    // The sentinel becomes the content's length; the default content "sim-file" gives a size of 8.
    if (m_spec.size == FileSpec::ContentSize)
        m_spec.size = m_spec.content.size();
}

void SimFile::answerWithoutCamera(std::function<void()> answer)
{
    // A file built when its camera was already gone has no registry, so a detached thread runs the
    // answer instead, keeping it off the caller's thread.
    if (m_registry)
        m_registry->orphans.post(std::move(answer));
    else
        std::thread(std::move(answer)).detach();
}

DownloadOptions SimFile::lastDownloadOptions() const
{
    std::lock_guard lock(m_mutex);
    return m_lastDownloadOptions;
}

void SimFile::requestThumbnailData(ThumbnailCompletion completion)
{
    // Counted before the camera is checked, so requests made to a gone device count too.
    ++m_thumbnailRequests;
    auto camera = m_camera.lock();
    if (!camera) // the device is gone: the answer still comes, off the caller's thread
        return answerWithoutCamera([completion] { completion(std::nullopt, Error{1, QStringLiteral("The device is gone.")}); });
    // The captured shared pointer keeps the file alive until the queued answer runs.
    auto self = std::static_pointer_cast<SimFile>(shared_from_this());
    // Answered on the camera's queue, in order with everything else posted there: the spec's
    // thumbnail, or error 2 when it has none.
    camera->queue().post([self, completion] {
        if (self->m_spec.thumbnail)
            completion(self->m_spec.thumbnail, std::nullopt);
        else
            completion(std::nullopt, Error{2, QStringLiteral("The device has no thumbnail for this file.")});
    });
}

void SimFile::requestDownload(const DownloadOptions &options, DownloadCompletion completion)
{
    ++m_downloadRequests;
    {
        // Stored under the mutex because lastDownloadOptions may read it from another thread.
        std::lock_guard lock(m_mutex);
        m_lastDownloadOptions = options;
    }
    auto camera = m_camera.lock();
    if (!camera)
        return answerWithoutCamera([completion] { completion({}, Error{1, QStringLiteral("The device is gone.")}); });
    auto self = std::static_pointer_cast<SimFile>(shared_from_this());
    // The task holds the camera only weakly, so a pending download does not keep the camera alive.
    std::weak_ptr<SimCamera> weakCamera = camera;
    // The task runs on the camera's queue once downloadDelay has passed.
    camera->queue().postAfter(m_spec.downloadDelay, [self, weakCamera, options, completion] {
        const FileSpec &spec = self->m_spec;
        auto camera = weakCamera.lock();
        // Error 3 when the camera died, or when the file left the catalogue between the request
        // and the run, as after removeItems or a confirmed delete.
        if (!camera || !camera->holds(self.get()))
            return completion({}, Error{3, QStringLiteral("The file is no longer on the device.")});
        // A scripted downloadError fails before the writer is opened, so nothing is written.
        if (spec.downloadError)
            return completion({}, Error{4, *spec.downloadError});

        // The writer lives in a shared pointer so that the save step, which may run later on the
        // saving queue, keeps it alive after this task returns.
        auto owner = std::make_shared<SafeFileWriter>();
        SafeFileWriter &writer = *owner;
        if (auto error = writer.open(options.downloadsDirectory, options.saveAsFilename))
            return completion({}, error);
        // For the default 8-byte content, 4 bytes are written and then abandoned. The write's own
        // result is ignored because error 5 is reported either way.
        if (spec.failHalfway) {
            (void)writer.write(spec.content.constData(), spec.content.size() / 2);
            writer.abandon();
            return completion({}, Error{5, QStringLiteral("The device stopped sending the file.")});
        }
        // Large files are written in chunks, as a real device sends them.
        constexpr qint64 Chunk = 1 << 20;
        // With 2.5 MiB of content, the writes are 1 MiB, 1 MiB and 0.5 MiB. The first write that
        // fails ends the download with its error.
        for (qint64 at = 0; at < spec.content.size(); at += Chunk) {
            if (auto error = writer.write(spec.content.constData() + at,
                                          std::min(Chunk, spec.content.size() - at)))
                return completion({}, error);
        }
        // The lambda captures copies of the spec values it needs. It sleeps for saveDelay, then
        // either abandons the file with error 6 or commits it, and commit fills in the result.
        const auto save = [owner, saveDelay = spec.saveDelay, saveError = spec.saveError, completion] {
            std::this_thread::sleep_for(saveDelay);
            if (saveError) {
                owner->abandon();
                return completion({}, Error{6, *saveError});
            }
            DownloadResult result;
            if (auto error = owner->commit(&result))
                return completion({}, error);
            completion(result, std::nullopt);
        };
        // This path needs a received callback and no delete afterwards. The callback runs first,
        // and the save moves to the shared saving queue, which leaves the camera's queue free for
        // the next task. Otherwise the save runs right here, before any later task on this queue.
        if (options.received && !options.deleteAfterwards) {
            // As a device's backend does: the bytes are in, and the file is
            // saved while the next one downloads.
            options.received();
            return camera->m_registry->saving.post(save);
        }
        save();
    });
}

// ---------------------------------------------------------------- camera

SimCamera::SimCamera(DeviceSpec spec, std::shared_ptr<QueueRegistry> registry)
    : m_spec(std::move(spec))
    , m_registry(std::move(registry))
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("sim-camera")))
    , m_delivery(*m_queue)
{
    // The registry now counts this queue for waitForIdle. m_delivery is built on *m_queue in the
    // initializer list, which relies on m_queue being declared before it.
    m_registry->add(m_queue.get());
}

SimCamera::~SimCamera()
{
    // Downloads and thumbnail requests still queued do not hold the camera;
    // they are answered now (the device is gone), not dropped.
    m_queue->finish();
    // The queue is retired rather than removed because, as the registry notes, the camera may be
    // released on this very queue's thread.
    m_registry->retire(std::move(m_queue));
}

std::shared_ptr<DeviceDelegate> SimCamera::delegate() const
{
    return m_delivery.delegate();
}

void SimCamera::setDelegate(std::weak_ptr<DeviceDelegate> delegate)
{
    m_delivery.setDelegate(std::move(delegate), self());
}

void SimCamera::requestOpenSession()
{
    ++m_openSessionRequests;
    // The session error is read when the request is made, so a later setSessionError does not
    // change this answer.
    std::optional<Error> error;
    if (m_sessionError)
        error = Error{6, *m_sessionError};
    m_delivery.notifyDevice([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
        d.didOpenSession(self, error);
    },
                            self());
}

void SimCamera::sendDeviceError(const QString &description)
{
    m_delivery.notifyDevice([description](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
        d.didEncounterError(self, Error{7, description});
    },
                            self());
}

std::shared_ptr<SimFile> SimCamera::makeFile(FileSpec spec)
{
    // Needs the camera to be owned by a shared_ptr (addCamera's cameras are). Each file gets a
    // weak reference back to this camera.
    return std::make_shared<SimFile>(std::static_pointer_cast<SimCamera>(shared_from_this()), std::move(spec));
}

std::shared_ptr<SimFolder> SimCamera::makeFolder(const QString &name, std::shared_ptr<CameraFolder> parent)
{
    return std::make_shared<SimFolder>(name, std::move(parent));
}

void SimCamera::addItems(const CameraItemList &items)
{
    m_delivery.add(items, self());
}

void SimCamera::removeItems(const CameraItemList &items)
{
    m_delivery.remove(items, self());
}

void SimCamera::completeCatalogue()
{
    m_delivery.complete(self());
}

void SimCamera::sendThumbnail(const std::shared_ptr<CameraItem> &item, std::optional<QImage> image)
{
    m_delivery.notifyCamera([item, image](CameraDeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
        d.didReceiveThumbnail(self, image, item, std::nullopt);
    },
                            self());
}

void SimCamera::setDeleteOutcome(DeleteOutcome outcome, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_deleteOutcome = outcome;
    m_deleteDelay = delay;
}

CameraItemList SimCamera::deletedFiles() const
{
    std::lock_guard lock(m_mutex);
    return m_deleted;
}

CameraItemList SimCamera::catalogue() const
{
    return m_delivery.items();
}

bool SimCamera::holds(const CameraFile *file) const
{
    return m_delivery.contains(file);
}

bool SimCamera::requestDeleteFiles(const std::vector<std::shared_ptr<CameraFile>> &files,
                                   DeleteFailedHandler deleteFailed, DeleteCompletion completion)
{
    // Outcome and delay are read together under the lock, so a concurrent setDeleteOutcome cannot
    // pair one setting's outcome with another's delay.
    ++m_deleteRequests;
    DeleteOutcome outcome;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(m_mutex);
        outcome = m_deleteOutcome;
        delay = m_deleteDelay;
    }
    const CameraItemList items(files.begin(), files.end());
    auto self = std::static_pointer_cast<SimCamera>(shared_from_this());
    // An item is recorded in m_deleted only when erase finds it in the catalogue, so a duplicate
    // or an already removed file is not recorded twice. The completion still lists every requested
    // item as deleted.
    auto confirm = [self, items, completion] {
        for (const auto &item : items) {
            if (self->m_delivery.erase(item.get())) {
                std::lock_guard lock(self->m_mutex);
                self->m_deleted.push_back(item);
            }
        }
        completion(DeleteResult{items, {}}, std::nullopt);
    };

    // The return value says whether the request was accepted. Refuse posts nothing,
    // RefuseThenAnswer returns false yet still posts the confirmation, and Never accepts but posts
    // nothing.
    switch (outcome) {
    case DeleteOutcome::Refuse:
        return false;
    case DeleteOutcome::RefuseThenAnswer:
        m_queue->postAfter(delay, confirm);
        return false;
    case DeleteOutcome::Never:
        return true;
    case DeleteOutcome::Confirm:
        m_queue->postAfter(delay, confirm);
        return true;
    case DeleteOutcome::Fail:
        // The catalogue stays unchanged. Each item gets the reason ICReturnCodeFileProtected, the
        // handler is optional, and the completion lists every item as failed and none as deleted.
        m_queue->postAfter(delay, [items, deleteFailed, completion] {
            DeleteFailures failures;
            for (const auto &item : items)
                failures.emplace_back(QStringLiteral("ICReturnCodeFileProtected"), item);
            if (deleteFailed)
                deleteFailed(failures);
            completion(DeleteResult{{}, items}, std::nullopt);
        });
        return true;
    case DeleteOutcome::Error:
        m_queue->postAfter(delay, [completion] {
            completion({}, Error{8, QStringLiteral("The device could not delete the file.")});
        });
        return true;
    case DeleteOutcome::Both:
        m_queue->postAfter(delay, [items, completion] { completion(DeleteResult{items, items}, std::nullopt); });
        return true;
    case DeleteOutcome::OtherObject:
        // Fresh SimFile objects are built from the same specs and are not added to the catalogue,
        // while the originals stay in it. Files that are not SimFiles are skipped.
        m_queue->postAfter(delay, [self, files, completion] {
            CameraItemList others;
            for (const auto &file : files) {
                auto sim = std::dynamic_pointer_cast<SimFile>(file);
                if (sim)
                    others.push_back(self->makeFile(sim->spec()));
            }
            completion(DeleteResult{others, {}}, std::nullopt);
        });
        return true;
    case DeleteOutcome::EmptyResult:
        m_queue->postAfter(delay, [completion] { completion({}, std::nullopt); });
        return true;
    }
    // Reached only for a value outside the enumerators handled above.
    return false;
}

// ---------------------------------------------------------------- browser

class SimBrowser : public DeviceBrowser {
public:
    explicit SimBrowser(std::shared_ptr<QueueRegistry> registry)
        : m_registry(std::move(registry))
        , m_queue(QStringLiteral("sim-browser"))
    {
        // The browser's own queue is registered for the browser's whole lifetime.
        m_registry->add(&m_queue);
    }
    ~SimBrowser() override
    {
        // Removed from the registry before the stop, so waitForIdle no longer checks it.
        m_registry->remove(&m_queue);
        m_queue.stop();
    }

    void setDelegate(std::weak_ptr<DeviceBrowserDelegate> delegate) override
    {
        std::lock_guard lock(m_mutex);
        m_delegate = std::move(delegate);
    }
    // The mask is stored atomically, without the mutex.
    void setBrowsedDeviceTypeMask(std::uint32_t mask) override { m_mask = mask; }
    void start() override
    {
        // Every call is counted, including repeated calls that return early.
        ++m_startCalls;
        std::lock_guard lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
        // On the first start, known devices are reported in order, with more set for all but the
        // last: three devices give true, true, false.
        for (size_t i = 0; i < m_devices.size(); ++i)
            postLocked(m_devices[i], true, i + 1 < m_devices.size());
    }

    void add(const std::shared_ptr<Device> &device)
    {
        std::lock_guard lock(m_mutex);
        m_devices.push_back(device);
        // A device added before start is reported by start; one added afterwards is reported at
        // once, with more set to false.
        if (m_started)
            postLocked(device, true, false);
    }
    void reportAdded(const std::shared_ptr<Device> &device)
    {
        std::lock_guard lock(m_mutex);
        // Leaves m_devices unchanged; it only posts a fresh report, and only while browsing.
        if (m_started)
            postLocked(device, true, false);
    }
    void remove(const std::shared_ptr<Device> &device)
    {
        std::lock_guard lock(m_mutex);
        m_devices.erase(std::remove(m_devices.begin(), m_devices.end(), device), m_devices.end());
        // A removal is posted even when the device was not in the list.
        if (m_started)
            postLocked(device, false, false);
    }

    std::uint32_t mask() const { return m_mask; }
    bool started() const
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    int startCalls() const { return m_startCalls; }

private:
    // The caller must hold m_mutex. The delegate is snapshotted when the report is posted, so a
    // later setDelegate does not redirect reports already queued, and the report is dropped if
    // that delegate is gone by the time it runs.
    void postLocked(const std::shared_ptr<Device> &device, bool added, bool more)
    {
        std::weak_ptr<DeviceBrowserDelegate> target = m_delegate;
        m_queue.post([this, target, device, added, more] {
            auto d = target.lock();
            if (!d)
                return;
            if (added)
                d->didAddDevice(*this, device, more);
            else
                d->didRemoveDevice(*this, device, more);
        });
    }

    std::shared_ptr<QueueRegistry> m_registry;
    SerialQueue m_queue;
    mutable std::mutex m_mutex;
    std::weak_ptr<DeviceBrowserDelegate> m_delegate;
    std::vector<std::shared_ptr<Device>> m_devices;
    bool m_started = false;
    std::atomic<std::uint32_t> m_mask{0};
    std::atomic<int> m_startCalls{0};
};

// ---------------------------------------------------------------- service

SimService::SimService()
    : m_registry(std::make_shared<QueueRegistry>())
    , m_browser(std::make_shared<SimBrowser>(m_registry))
{
}

// Defined here, where SimBrowser is a complete type, so the shared pointer to it can be destroyed.
SimService::~SimService() = default;

std::shared_ptr<DeviceBrowser> SimService::browser() const
{
    return m_browser;
}

std::uint32_t SimService::browsedDeviceTypeMask() const
{
    return m_browser->mask();
}

bool SimService::isBrowsing() const
{
    return m_browser->started();
}

int SimService::startCalls() const
{
    return m_browser->startCalls();
}

std::shared_ptr<SimCamera> SimService::addCamera(DeviceSpec spec)
{
    // The camera shares the registry, so its queue counts toward waitForIdle.
    auto camera = std::make_shared<SimCamera>(std::move(spec), m_registry);
    m_browser->add(camera);
    return camera;
}

std::shared_ptr<SimDevice> SimService::addOtherDevice(DeviceSpec spec)
{
    auto device = std::make_shared<SimDevice>(std::move(spec));
    m_browser->add(device);
    return device;
}

void SimService::reportAdded(const std::shared_ptr<Device> &device)
{
    m_browser->reportAdded(device);
}

void SimService::removeDevice(const std::shared_ptr<Device> &device)
{
    m_browser->remove(device);
}

// Each pass samples idleness before and after running the main thread's posted events. It takes
// three passes in a row that are idle both times to return true; any busy sample resets the count
// and sleeps 200 microseconds. It returns false once timeoutMs has elapsed without that.
bool SimService::waitForIdle(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    int quietPasses = 0;
    while (timer.elapsed() < timeoutMs) {
        const bool before = m_registry->idle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        const bool after = m_registry->idle();
        if (before && after) {
            // Events run on the main thread may have called the service again.
            if (++quietPasses >= 3)
                return true;
        } else {
            quietPasses = 0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return false;
}

} // namespace ic::sim
