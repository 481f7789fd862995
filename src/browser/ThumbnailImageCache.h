#pragma once

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>

// Thumbnails decoded for painting, by item id. Each image is decoded once
// per bytes, already cropped and scaled to the tile's square, so a repaint
// only draws. Decoding runs on worker threads, newest request first, so a
// paint never waits for it: until an image is ready the tile shows its
// placeholder, and imageReady() says when to paint it. The decoded images
// are bounded in memory; the grid also lets go of those far from the view.
// Used from the main thread only.
class ThumbnailImageCache : public QObject {
    Q_OBJECT

public:
    // Applied once to each decoded square, on a worker thread, so that
    // painting only draws. Must not touch shared state.
    using Finish = QImage (*)(QImage);

    // The memory for decoded images unless setCostLimit() says otherwise:
    // some 960 tiles at one pixel per point, 240 at two.
    static constexpr qint64 kDefaultCostLimit = 64 * 1024 * 1024;

    // The square's side in points.
    explicit ThumbnailImageCache(qreal side, Finish finish = nullptr, QObject *parent = nullptr);
    ~ThumbnailImageCache() override;

    // The image for bytes held under id, once decoded: a null image when
    // there are no bytes, when they are not an image, and while they are
    // being decoded (the decode starts here; an image decoded earlier for
    // the same id stands in meanwhile). Decodes only when the bytes or the
    // pixel ratio differ from last time.
    QImage image(const QString &id, const QByteArray &bytes, qreal devicePixelRatio);

    // Forgets every image whose id is not in ids, and stops their decodes.
    void retainOnly(const QSet<QString> &ids);
    void clear();
    // Images the memory bound never lets go (those of the tiles in view).
    void setPinned(QSet<QString> ids);
    // The memory bound for decoded images, in bytes. The least recently
    // painted images beyond it are let go, pinned ones never.
    void setCostLimit(qint64 bytes);
    qint64 costLimit() const { return m_costLimit; }
    // The memory the decoded images take now.
    qint64 cost() const { return m_cost; }

    qsizetype size() const { return m_entries.size(); }
    bool contains(const QString &id) const { return m_entries.contains(id); }
    // Whether id has a decoded image (or a failure) for its latest bytes.
    bool isDecoded(const QString &id) const;
    // Decodes started and not yet come back.
    qsizetype pendingCount() const { return m_pending; }
    // How many times bytes were handed to a decode; for tests and the benchmark.
    qint64 decodeCount() const { return m_decodeCount; }

    // Decodes bytes into a side x side square (in points) at a pixel ratio,
    // scaled to fill and cropped to the middle. Safe on any thread.
    static QImage decode(const QByteArray &bytes, qreal side, qreal devicePixelRatio);

Q_SIGNALS:
    // The image for id is ready (or its bytes proved not to be one).
    void imageReady(const QString &id);

private:
    struct Entry {
        QByteArray bytes;
        qreal devicePixelRatio = 1;
        QImage image;            // the latest decoded, possibly of older bytes while pending
        bool pending = false;
        quint64 ticket = 0;      // of the decode in flight
        quint64 lastUse = 0;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    void startDecode(const QString &id, Entry &entry);
    void delivered(const QString &id, quint64 ticket, QImage image);
    void cancel(Entry &entry);
    void setImage(Entry &entry, QImage image);
    void trimToLimit();

    qreal m_side;
    Finish m_finish;
    QHash<QString, Entry> m_entries;
    QSet<QString> m_pinned;
    qint64 m_costLimit = kDefaultCostLimit;
    qint64 m_cost = 0;
    qsizetype m_pending = 0;
    quint64 m_clock = 0;
    quint64 m_tickets = 0;
    qint64 m_decodeCount = 0;
    QThreadPool m_workers;
};
