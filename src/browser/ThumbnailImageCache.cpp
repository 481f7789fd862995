#include "browser/ThumbnailImageCache.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>
#include <cmath>

ThumbnailImageCache::ThumbnailImageCache(qreal side, Finish finish) : m_side(side), m_finish(std::move(finish)) {}

static bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    // The library hands out shared copies, so equal data is usually the
    // very same buffer.
    return (a.constData() == b.constData() && a.size() == b.size()) || a == b;
}

QImage ThumbnailImageCache::image(const QString &id, const QByteArray &bytes, qreal devicePixelRatio)
{
    if (bytes.isEmpty()) {
        m_entries.remove(id);
        return {};
    }
    auto it = m_entries.find(id);
    if (it != m_entries.end() && it->devicePixelRatio == devicePixelRatio && sameBytes(it->bytes, bytes))
        return it->image;
    ++m_decodeCount;
    QImage image = decode(bytes, m_side, devicePixelRatio);
    if (!image.isNull() && m_finish)
        image = m_finish(std::move(image));
    Entry entry{bytes, devicePixelRatio, std::move(image)};
    if (it != m_entries.end())
        *it = std::move(entry);
    else
        it = m_entries.insert(id, std::move(entry));
    return it->image;
}

void ThumbnailImageCache::retainOnly(const QSet<QString> &ids)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (ids.contains(it.key()))
            ++it;
        else
            it = m_entries.erase(it);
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
