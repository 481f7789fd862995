/*
 * Helpers for grid tests: synthetic MediaItem lists with predictable names, sizes and ids, sets of
 * ids picked by position or by inclusive range, and the encoded bytes of a one-colour image.
 */
#include "mediagrid_fixture.h"

#include <QBuffer>

QSet<QString> GridSourceFixture::idsAt(std::initializer_list<int> positions) const
{
    QSet<QString> ids;
    for (int p : positions)
        ids.insert(items.at(p).id);
    return ids;
}

QSet<QString> GridSourceFixture::idsInRange(int from, int to) const
{
    QSet<QString> ids;
    // Both ends are included, so idsInRange(2, 4) holds three ids.
    for (int p = from; p <= to; ++p)
        ids.insert(items.at(p).id);
    return ids;
}

QList<MediaItem> makeGridItems(int count, int videoEvery)
{
    QList<MediaItem> items;
    items.reserve(count);
    for (int i = 0; i < count; ++i) {
        MediaItem item;
        // With videoEvery 3, items 2, 5 and 8 are videos; 0 or less gives only photos.
        const bool video = videoEvery > 0 && i % videoEvery == videoEvery - 1;
        item.filename = QStringLiteral("IMG_%1.%2").arg(i, 4, 10, QLatin1Char('0')).arg(video ? "MOV" : "JPG");
        item.kind = video ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo;
        item.sizeBytes = 1000 + i;
        // Item 7 gets the name IMG_0007.JPG, size 1007 and the id IMG_0007.JPG_1007_0.0.
        item.id = item.filename + QStringLiteral("_%1_0.0").arg(item.sizeBytes);
        items.append(item);
    }
    return items;
}

QByteArray encodedSolidImage(QSize size, const QColor &colour, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}
