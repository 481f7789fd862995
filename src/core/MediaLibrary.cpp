#include "core/MediaLibrary.h"

#include "core/Logging.h"
#include "core/MainThread.h"

#include <QBuffer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <cmath>
#include <utility>

namespace {

constexpr int FlushDelayMs = 300;

qsizetype &offThreadRemovalsFrom()
{
    static qsizetype count = 50'000;
    return count;
}

std::optional<QString> presentName(const std::optional<QString> &name)
{
    // A device that reports an empty name has given no name.
    if (!name || name->isEmpty())
        return std::nullopt;
    return name;
}

// A date the device reports but that is not a valid point in time counts as no date.
std::optional<QDateTime> presentDate(const std::optional<QDateTime> &date)
{
    if (!date || !date->isValid())
        return std::nullopt;
    return date;
}

double secondsSince1970(const std::optional<QDateTime> &date)
{
    const std::optional<QDateTime> valid = presentDate(date);
    return valid ? double(valid->toMSecsSinceEpoch()) / 1000.0 : 0.0;
}

} // namespace

std::shared_ptr<MediaLibrary> MediaLibrary::create()
{
    return std::shared_ptr<MediaLibrary>(new MediaLibrary);
}

struct MediaLibrary::ErrorDelegate {
    std::mutex mutex;
    std::weak_ptr<ic::DeviceDelegate> delegate;
};

MediaLibrary::MediaLibrary()
    : m_errorDelegate(std::make_unique<ErrorDelegate>())
{
}

MediaLibrary::~MediaLibrary()
{
    // The armed task holds the library weakly; it finds it gone and only
    // cleans up after itself.
    if (m_flushTask)
        m_flushTask->deleteLater();
}

// ---------------------------------------------------------------- loading

void MediaLibrary::beginLoading()
{
    if (!m_device.lock())
        return;

    if (QTimer *task = std::exchange(m_flushTask, nullptr)) {
        // A cancelled wait ends early: the task still flushes, on its next turn.
        task->stop();
        std::weak_ptr<MediaLibrary> weak = weak_from_this();
        QMetaObject::invokeMethod(task, [weak, task] { runFlushTask(weak, task); }, Qt::QueuedConnection);
    }

    m_items.clear();
    const quint64 generation = m_lastChange.generation + 1;
    m_lastChange = ItemsChange();
    m_lastChange.generation = generation;
    Q_EMIT itemsChanged();
    m_thumbnailCache.clear();
    Q_EMIT thumbnailCacheChanged();
    m_rawFiles.clear();
    m_requestedThumbnails.clear();
    m_pendingItems.clear();
    m_pendingThumbnails.removeIf([](const auto &) { return true; });
    m_pendingRemovals.clear();
    m_thumbnailsRemoved = false;
    m_removalsInFlight = false; // the work in flight is void
    ++m_removalTicket;
    m_totalDiscovered = 0;
    Q_EMIT totalDiscoveredChanged();
    m_isLoading = true;
    Q_EMIT isLoadingChanged();
    m_loadClock.start();
}

void MediaLibrary::ingest(const std::shared_ptr<ic::CameraItem> &item)
{
    auto file = std::dynamic_pointer_cast<ic::CameraFile>(item);
    if (!file)
        return;

    const QString id = itemID(*file);
    // One look-up both de-duplicates and reserves the slot.
    std::shared_ptr<ic::CameraFile> &slot = m_rawFiles[id];
    if (slot)
        return;

    MediaItem mediaItem;
    mediaItem.id = id;
    mediaItem.filename = presentName(file->name()).value_or(QStringLiteral("ohne_namen"));
    mediaItem.kind = isVideo(*file) ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo;
    mediaItem.sizeBytes = file->fileSize();
    // Kept as a UTC instant: reading it back costs no time-zone look-up, which
    // sorting 100,000 dates would otherwise pay per file. Views that need the
    // user's calendar convert to local time themselves.
    if (const std::optional<QDateTime> created = presentDate(file->creationDate()))
        mediaItem.creationDate = created->toUTC();
    if (const auto folder = file->parentFolder()) {
        if (std::optional<QString> album = presentName(folder->name()))
            mediaItem.album = album->remove(QStringLiteral("DCIM/"));
    }

    slot = std::move(file);
    m_pendingItems.append(std::move(mediaItem));
    ++m_totalDiscovered;
    Q_EMIT totalDiscoveredChanged();
    scheduleFlush();
}

QString MediaLibrary::itemID(const ic::CameraFile &file)
{
    QString id = presentName(file.name()).value_or(QStringLiteral("?"));
    id += QLatin1Char('_');
    id += QString::number(file.fileSize());
    id += QLatin1Char('_');
    id += secondsText(secondsSince1970(file.creationDate()));
    return id;
}

QString MediaLibrary::secondsText(double seconds)
{
    if (seconds == 0) // also -0, which is not a time before 1970
        return QStringLiteral("0.0");
    // Fixed notation with no precision gives the shortest digits that read
    // back as the same double, without an exponent.
    char buffer[512];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    if (error != std::errc())
        return QString::number(seconds, 'g', 17);
    QString text = QString::fromLatin1(buffer, end - buffer);
    if (std::isfinite(seconds) && !text.contains(QLatin1Char('.')))
        text += QLatin1String(".0");
    return text;
}

bool MediaLibrary::isVideo(const ic::CameraFile &file)
{
    const QString uti = file.uti().value_or(QString()).toLower();
    for (const char *marker : {"movie", "video", "quicktime", "mpeg"}) {
        if (uti.contains(QLatin1String(marker)))
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- coalescing

void MediaLibrary::scheduleFlush()
{
    if (m_flushTask)
        return;
    // The task is not owned by the library: it must outlive it to find it gone.
    auto *task = new QTimer(QCoreApplication::instance());
    task->setObjectName(QStringLiteral("MediaLibrary.flushTask"));
    task->setSingleShot(true);
    // A coarse timer may end a 0.3 s wait up to 15 ms early; the step is a promise, not a hint.
    task->setTimerType(Qt::PreciseTimer);
    task->setInterval(FlushDelayMs);
    std::weak_ptr<MediaLibrary> weak = weak_from_this();
    QObject::connect(task, &QTimer::timeout, task, [weak, task] { runFlushTask(weak, task); });
    m_flushTask = task;
    task->start();
}

void MediaLibrary::runFlushTask(const std::weak_ptr<MediaLibrary> &library, QTimer *task)
{
    task->deleteLater();
    if (auto self = library.lock()) {
        // Cleared even when a newer task is armed: that one still flushes when its wait ends.
        self->m_flushTask = nullptr;
        self->flushPending();
    }
}

void MediaLibrary::setOffThreadRemovalsFrom(qsizetype count)
{
    offThreadRemovalsFrom() = count;
}

void MediaLibrary::releaseOffThread(QList<MediaItem> list)
{
    if (list.size() < offThreadRemovalsFrom() || !list.isDetached())
        return; // released here, cheaply, or by its other holder
    auto holder = std::make_shared<QList<MediaItem>>(std::move(list));
    QThreadPool::globalInstance()->start([holder] { holder->clear(); });
}

void MediaLibrary::flushPending()
{
    // While a worker works out removals, `items` is left as it is: the step
    // lands with them and publishes what waited in one change.
    if (!m_removalsInFlight && !m_pendingRemovals.empty() && m_items.size() >= offThreadRemovalsFrom())
        startRemovalsOffThread();
    if (!m_removalsInFlight && (!m_pendingRemovals.empty() || !m_pendingItems.isEmpty())) {
        ItemsChange change;
        change.generation = m_lastChange.generation + 1;
        change.incremental = true;
        if (!m_pendingRemovals.empty())
            takeOutRemovedItems(change);
        publishItems(std::move(change));
    }
    if (m_pendingThumbnails.isEmpty()) {
        if (std::exchange(m_thumbnailsRemoved, false))
            Q_EMIT thumbnailCacheChanged();
        return;
    }
    m_thumbnailsRemoved = false; // the entries' own notifications say it
    for (auto it = m_pendingThumbnails.cbegin(); it != m_pendingThumbnails.cend(); ++it) {
        m_thumbnailCache.insert(it.key(), it.value());
        Q_EMIT thumbnailCacheChanged();
    }
    m_pendingThumbnails.removeIf([](const auto &) { return true; });
}

void MediaLibrary::takeOutRemovedItems(ItemsChange &change)
{
    std::sort(m_pendingRemovals.begin(), m_pendingRemovals.end());
    const qsizetype wanted = qsizetype(m_pendingRemovals.size());
    const auto isRemoved = [this, &change, wanted](const MediaItem &item) {
        return change.removedItems.size() < wanted
            && std::binary_search(m_pendingRemovals.begin(), m_pendingRemovals.end(), item.id.constData());
    };
    const qsizetype count = m_items.size();
    qsizetype first = 0;
    while (first < count && !isRemoved(m_items.at(first)))
        ++first;
    if (first < count) {
        change.removedPositions.reserve(size_t(wanted));
        change.removedItems.reserve(wanted);
        if (m_items.isDetached()) {
            // One pass that keeps the others' order.
            MediaItem *data = m_items.data();
            qsizetype kept = first;
            for (qsizetype i = first; i < count; ++i) {
                if (isRemoved(data[i])) {
                    change.removedPositions.push_back(int(i));
                    change.removedItems.append(std::move(data[i]));
                } else {
                    if (kept != i)
                        data[kept] = std::move(data[i]);
                    ++kept;
                }
            }
            m_items.resize(kept);
        } else {
            // A view still holds the list as it was: the kept items are
            // copied once into a new one, and the old one stays the view's.
            QList<MediaItem> kept;
            kept.reserve(count - wanted);
            for (qsizetype i = 0; i < first; ++i)
                kept.append(m_items.at(i));
            for (qsizetype i = first; i < count; ++i) {
                const MediaItem &item = m_items.at(i);
                if (isRemoved(item)) {
                    change.removedPositions.push_back(int(i));
                    change.removedItems.append(item);
                } else {
                    kept.append(item);
                }
            }
            m_items = std::move(kept);
        }
    }
    m_pendingRemovals.clear();
}

void MediaLibrary::publishItems(ItemsChange change)
{
    change.appended = m_pendingItems.size();
    for (MediaItem &item : m_pendingItems)
        m_items.append(std::move(item));
    m_pendingItems.clear(); // keeps its storage: it fills again at once while loading
    m_lastChange = std::move(change);
    Q_EMIT itemsChanged();
}

struct MediaLibrary::RemovalWork {
    quint64 ticket = 0;
    QList<MediaItem> kept;
    ItemsChange change;
};

void MediaLibrary::startRemovalsOffThread()
{
    m_removalsInFlight = true;
    const quint64 ticket = ++m_removalTicket;
    std::vector<const QChar *> tags = std::exchange(m_pendingRemovals, {});
    std::sort(tags.begin(), tags.end());
    std::weak_ptr<MediaLibrary> weak = weak_from_this();
    // The worker holds the list as it is now (shared, never written while
    // shared), and with it every id buffer the tags name.
    QThreadPool::globalInstance()->start([weak, items = m_items, tags = std::move(tags), ticket]() mutable {
        RemovalWork work;
        work.ticket = ticket;
        work.kept.reserve(items.size() - qsizetype(tags.size()));
        for (qsizetype i = 0; i < items.size(); ++i) {
            const MediaItem &item = items.at(i);
            if (work.change.removedItems.size() < qsizetype(tags.size())
                && std::binary_search(tags.begin(), tags.end(), item.id.constData())) {
                work.change.removedPositions.push_back(int(i));
                work.change.removedItems.append(item);
            } else {
                work.kept.append(item);
            }
        }
        items = QList<MediaItem>(); // this hold ends here, off the main thread
        runOnMain([weak, work = std::move(work)]() mutable {
            if (const auto self = weak.lock())
                self->landRemovals(std::move(work));
        });
    });
}

void MediaLibrary::landRemovals(RemovalWork work)
{
    // Loading began again meanwhile: the list the work was done on is gone.
    if (work.ticket != m_removalTicket || !m_removalsInFlight)
        return;
    m_removalsInFlight = false;
    ItemsChange change = std::move(work.change);
    change.generation = m_lastChange.generation + 1;
    change.incremental = true;
    releaseOffThread(std::exchange(m_items, std::move(work.kept)));
    publishItems(std::move(change));
    // Removals that came in while the worker ran go with the next step.
    if (!m_pendingRemovals.empty())
        scheduleFlush();
}

// ---------------------------------------------------------------- removal

void MediaLibrary::removeItem(const QString &id)
{
    m_requestedThumbnails.remove(id);
    if (m_thumbnailCache.remove(id)) {
        m_thumbnailsRemoved = true;
        scheduleFlush();
    }
    const auto held = m_rawFiles.constFind(id);
    if (held == m_rawFiles.cend())
        return; // never ingested, or already removed
    const QChar *const tag = held.key().constData();
    m_rawFiles.erase(held);
    // An item not yet published goes at once: left pending, it would show a
    // file the device no longer has, and twice if the device reports it again.
    // (At most one step's arrivals are pending.)
    if (!m_pendingItems.isEmpty()
        && m_pendingItems.removeIf([&id](const MediaItem &item) { return item.id == id; }) > 0)
        return;
    m_pendingRemovals.push_back(tag);
    scheduleFlush();
}

// ---------------------------------------------------------------- thumbnails

void MediaLibrary::requestThumbnail(const QString &id)
{
    if (m_requestedThumbnails.contains(id))
        return;
    if (m_thumbnailCache.contains(id))
        return;
    const std::shared_ptr<ic::CameraFile> file = m_rawFiles.value(id);
    if (!file)
        return;
    m_requestedThumbnails.insert(id);

    std::weak_ptr<MediaLibrary> weak = weak_from_this();
    file->requestThumbnailData([weak, id](std::optional<QByteArray> data, std::optional<ic::Error>) {
        // Without data the id stays marked: the device is not asked again.
        if (!data)
            return;
        runOnMain([weak, id, data = std::move(*data)] {
            auto self = weak.lock();
            if (!self)
                return;
            self->m_pendingThumbnails.insert(id, data);
            self->scheduleFlush();
        });
    });
}

void MediaLibrary::storeDeviceThumbnail(std::optional<QImage> image, const std::shared_ptr<ic::CameraItem> &item,
                                        const std::shared_ptr<ic::CameraDevice> &sender)
{
    if (!image)
        return;
    const auto file = std::dynamic_pointer_cast<ic::CameraFile>(item);
    if (!file)
        return;
    auto self = weak_from_this().lock();
    if (!self)
        return;
    const QString id = itemID(*file);

    // Encoded here, on the delivering thread: the main thread never encodes images.
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!image->save(&buffer, "JPEG", 60))
        jpeg.clear();
    buffer.close();

    runOnMain([self = std::move(self), sender = std::weak_ptr<ic::CameraDevice>(sender), id, jpeg = std::move(jpeg)] {
        if (jpeg.isEmpty() || !self->isFromBoundCamera(sender)) // an image that could not be encoded is dropped
            return;
        self->m_pendingThumbnails.insert(id, jpeg);
        self->scheduleFlush();
    });
}

// ---------------------------------------------------------------- notifications

bool MediaLibrary::isFromBoundCamera(const std::weak_ptr<ic::CameraDevice> &sender) const
{
    // With no camera bound (or the bound one gone), or no sender named, every
    // notification counts, so that a catalogue still completes.
    const auto sameOwner = [](const std::weak_ptr<ic::CameraDevice> &a, const std::weak_ptr<ic::CameraDevice> &b) {
        return !a.owner_before(b) && !b.owner_before(a);
    };
    if (m_device.expired() || sameOwner(sender, {}))
        return true;
    return sameOwner(m_device, sender);
}

void MediaLibrary::didAddItems(const std::shared_ptr<ic::CameraDevice> &camera, const ic::CameraItemList &items)
{
    auto self = weak_from_this().lock();
    if (!self)
        return;
    runOnMain([self = std::move(self), sender = std::weak_ptr<ic::CameraDevice>(camera), items] {
        if (!self->isFromBoundCamera(sender))
            return;
        for (const auto &item : items)
            self->ingest(item);
    });
}

void MediaLibrary::didRemoveItems(const std::shared_ptr<ic::CameraDevice> &camera, const ic::CameraItemList &items)
{
    auto self = weak_from_this().lock();
    if (!self)
        return;
    runOnMain([self = std::move(self), sender = std::weak_ptr<ic::CameraDevice>(camera), items] {
        if (!self->isFromBoundCamera(sender))
            return;
        for (const auto &item : items) {
            if (const auto file = std::dynamic_pointer_cast<ic::CameraFile>(item))
                self->removeItem(itemID(*file));
        }
    });
}

void MediaLibrary::didReceiveThumbnail(const std::shared_ptr<ic::CameraDevice> &camera, std::optional<QImage> thumbnail,
                                       const std::shared_ptr<ic::CameraItem> &item, std::optional<ic::Error>)
{
    storeDeviceThumbnail(std::move(thumbnail), item, camera);
}

void MediaLibrary::setDeviceErrorDelegate(std::weak_ptr<ic::DeviceDelegate> delegate)
{
    std::lock_guard lock(m_errorDelegate->mutex);
    m_errorDelegate->delegate = std::move(delegate);
}

std::shared_ptr<ic::DeviceDelegate> MediaLibrary::deviceErrorDelegate() const
{
    std::lock_guard lock(m_errorDelegate->mutex);
    return m_errorDelegate->delegate.lock();
}

void MediaLibrary::didOpenSession(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error)
{
    if (const auto target = deviceErrorDelegate(); target && error)
        target->didOpenSession(device, error);
}

void MediaLibrary::didEncounterError(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error)
{
    if (const auto target = deviceErrorDelegate(); target && error)
        target->didEncounterError(device, error);
}

void MediaLibrary::deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<ic::CameraDevice> &camera)
{
    auto self = weak_from_this().lock();
    if (!self)
        return;
    runOnMain([self = std::move(self), sender = std::weak_ptr<ic::CameraDevice>(camera)] {
        if (!self->isFromBoundCamera(sender))
            return;
        self->flushPending();
        if (self->m_isLoading)
            self->logCatalogueRead();
        self->m_isLoading = false;
        Q_EMIT self->isLoadingChanged();
    });
}

void MediaLibrary::logCatalogueRead() const
{
    const auto camera = m_device.lock();
    const QString device = camera ? camera->persistentIDString().value_or(QString()) : QString();
    qCInfo(lcCatalogue).noquote() << "catalogue of" << ic::quotedForLog(device) << "read:" << m_items.size()
                                  << "files in" << QString::number(double(m_loadClock.elapsed()) / 1000.0, 'f', 2)
                                  << "s";
}
