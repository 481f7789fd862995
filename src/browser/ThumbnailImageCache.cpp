#include "browser/ThumbnailImageCache.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // The library hands out shared copies, so equal data is usually the
    // very same buffer.
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

} // namespace

ThumbnailImageCache::ThumbnailImageCache(qreal side, Finish finish, QObject *parent)
    : QObject(parent), m_side(side), m_finish(finish)
{
    // A decode takes about a millisecond; two threads keep up with any
    // device and leave the other cores to the rest of the machine.
    m_workers.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 2));
    m_workers.setObjectName(QStringLiteral("ThumbnailImageCache"));
}

ThumbnailImageCache::~ThumbnailImageCache()
{
    // The decodes post back to this object: none may run once it is gone.
    for (Entry &entry : m_entries)
        cancel(entry);
    m_workers.clear();
    m_workers.waitForDone();
}

QImage ThumbnailImageCache::image(const QString &id, const QByteArray &bytes, qreal devicePixelRatio)
{
    if (bytes.isEmpty()) {
        auto it = m_entries.find(id);
        if (it != m_entries.end()) {
            cancel(*it);
            setImage(*it, {});
            m_entries.erase(it);
        }
        return {};
    }
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        it = m_entries.insert(id, Entry{});
    it->lastUse = ++m_clock;
    if (it->devicePixelRatio == devicePixelRatio && sameBytes(it->bytes, bytes))
        return it->image; // decoded, or on its way with the older image standing in
    it->bytes = bytes;
    it->devicePixelRatio = devicePixelRatio;
    startDecode(id, *it);
    return it->image;
}

void ThumbnailImageCache::startDecode(const QString &id, Entry &entry)
{
    cancel(entry);
    entry.pending = true;
    entry.ticket = ++m_tickets;
    entry.cancelled = std::make_shared<std::atomic<bool>>(false);
    ++m_pending;
    ++m_decodeCount;
    // The newest request first: the tiles in view asked last.
    const int priority = int(entry.ticket & 0x3fffffff);
    m_workers.start(
        [this, id, ticket = entry.ticket, cancelled = entry.cancelled, bytes = entry.bytes, side = m_side,
         dpr = entry.devicePixelRatio, finish = m_finish] {
            if (cancelled->load())
                return;
            QImage image = decode(bytes, side, dpr);
            if (!image.isNull() && finish)
                image = finish(std::move(image));
            if (cancelled->load())
                return;
            QMetaObject::invokeMethod(
                this, [this, id, ticket, image = std::move(image)]() mutable { delivered(id, ticket, std::move(image)); },
                Qt::QueuedConnection);
        },
        priority);
}

void ThumbnailImageCache::delivered(const QString &id, quint64 ticket, QImage image)
{
    auto it = m_entries.find(id);
    // A decode overtaken by newer bytes, or of an image let go, is dropped.
    if (it == m_entries.end() || !it->pending || it->ticket != ticket)
        return;
    it->pending = false;
    it->cancelled.reset();
    --m_pending;
    setImage(*it, std::move(image));
    trimToLimit();
    Q_EMIT imageReady(id);
}

void ThumbnailImageCache::cancel(Entry &entry)
{
    if (!entry.pending)
        return;
    entry.cancelled->store(true);
    entry.cancelled.reset();
    entry.pending = false;
    --m_pending;
}

void ThumbnailImageCache::setImage(Entry &entry, QImage image)
{
    m_cost -= entry.image.sizeInBytes();
    entry.image = std::move(image);
    m_cost += entry.image.sizeInBytes();
}

bool ThumbnailImageCache::isDecoded(const QString &id) const
{
    const auto it = m_entries.constFind(id);
    return it != m_entries.cend() && !it->pending;
}

void ThumbnailImageCache::retainOnly(const QSet<QString> &ids)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (ids.contains(it.key())) {
            ++it;
            continue;
        }
        cancel(*it);
        setImage(*it, {});
        it = m_entries.erase(it);
    }
}

void ThumbnailImageCache::clear()
{
    for (Entry &entry : m_entries)
        cancel(entry);
    m_entries.clear();
    m_cost = 0;
}

void ThumbnailImageCache::setPinned(QSet<QString> ids)
{
    m_pinned = std::move(ids);
}

void ThumbnailImageCache::setCostLimit(qint64 bytes)
{
    m_costLimit = bytes;
    trimToLimit();
}

void ThumbnailImageCache::trimToLimit()
{
    if (m_cost <= m_costLimit)
        return;
    // The least recently painted go first.
    std::vector<std::pair<quint64, QString>> candidates;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (!it->image.isNull() && !m_pinned.contains(it.key()))
            candidates.emplace_back(it->lastUse, it.key());
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto &[lastUse, id] : candidates) {
        if (m_cost <= m_costLimit)
            break;
        auto it = m_entries.find(id);
        cancel(*it);
        setImage(*it, {});
        m_entries.erase(it);
    }
}

QImage ThumbnailImageCache::decode(const QByteArray &bytes, qreal side, qreal devicePixelRatio)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const int target = int(std::ceil(side * devicePixelRatio));
    QSize size = reader.size();
    if (size.isValid() && !size.isEmpty() && reader.supportsOption(QImageIOHandler::ScaledSize)
        && (size.width() > 2 * target && size.height() > 2 * target)) {
        // Large data is decoded straight at about the size shown; the
        // reader refuses what would not fit its allocation limit.
        size.scale(target, target, Qt::KeepAspectRatioByExpanding);
        reader.setScaledSize(size);
    }
    QImage image = reader.read();
    if (image.isNull() || image.width() < 1 || image.height() < 1)
        return {};
    // Scaled to fill, the middle kept: the middle square is cut first, so
    // a very long, thin image never grows on the way.
    const int middleSide = std::min(image.width(), image.height());
    const QRect middle((image.width() - middleSide) / 2, (image.height() - middleSide) / 2, middleSide, middleSide);
    image = image.copy(middle)
                .scaled(target, target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}
