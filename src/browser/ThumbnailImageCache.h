#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>

#include <functional>

// Thumbnails decoded for painting, by item id. Each image is decoded once
// per bytes, already cropped and scaled to the tile's square, so a repaint
// only draws. The grid keeps it to the tiles near the visible part.
class ThumbnailImageCache {
public:
    // Applied once to each decoded square, so that painting only draws.
    using Finish = std::function<QImage(QImage)>;

    // The square's side in points.
    explicit ThumbnailImageCache(qreal side, Finish finish = {});

    // The image for bytes held under id: a null image when there are no
    // bytes or they are not an image (the tile shows its placeholder).
    // Decodes only when the bytes or the pixel ratio differ from last time.
    QImage image(const QString &id, const QByteArray &bytes, qreal devicePixelRatio);

    // Forgets every image whose id is not in ids.
    void retainOnly(const QSet<QString> &ids);
    void clear() { m_entries.clear(); }

    qsizetype size() const { return m_entries.size(); }
    bool contains(const QString &id) const { return m_entries.contains(id); }
    // How many times bytes were decoded; for tests and the benchmark.
    qint64 decodeCount() const { return m_decodeCount; }

    // Decodes bytes into a side x side square (in points) at a pixel ratio,
    // scaled to fill and cropped to the middle.
    static QImage decode(const QByteArray &bytes, qreal side, qreal devicePixelRatio);

private:
    struct Entry {
        QByteArray bytes;
        qreal devicePixelRatio = 1;
        QImage image;
    };

    qreal m_side;
    Finish m_finish;
    QHash<QString, Entry> m_entries;
    qint64 m_decodeCount = 0;
};
