/*
 * Gives the grid's tests an in-memory MediaGridSource in which each override reads or replaces a
 * public field, so a test can seed items, thumbnails and selection directly and inspect them
 * afterwards. The setters for the selection, anchor, tile frames and last drag time also bump a
 * counter, so a test can check how many writes one action caused. The drag start, drag point and
 * base selection setters count nothing. Thumbnail requests are only recorded and never answered; a
 * test supplies the data by filling the thumbnails map itself.
 */
#pragma once

#include "browser/MediaGridSource.h"

#include <QColor>
#include <QImage>
#include <QList>

// The browser's fields in memory, with a count of each write, for the grid's tests.
class GridSourceFixture : public MediaGridSource {
public:
    QList<MediaItem> items;
    QHash<QString, QByteArray> thumbnails;
    // Duplicates stay, so a test can see a repeated request for the same id.
    QList<QString> requests; // in the order asked

    QSet<QString> selected;
    std::optional<qint64> anchor;
    QHash<QString, QRectF> frames;
    std::optional<QPointF> start;
    std::optional<QPointF> current;
    QSet<QString> base;
    // Midnight UTC on 1 January of year 1, earlier than any time a test sets, until
    // setLastDragUpdate writes it.
    QDateTime lastUpdate = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);

    // Each counter rises by one per setter call, even when the new value equals the old one.
    int selectionWrites = 0;
    int anchorWrites = 0;
    int frameWrites = 0;
    int lastUpdateWrites = 0;

    qsizetype itemCount() const override { return items.size(); }
    const MediaItem &itemAt(qsizetype index) const override { return items.at(index); }
    // QHash::value gives an empty QByteArray for an id with no entry, which stands for a thumbnail
    // not loaded yet.
    QByteArray thumbnailData(const QString &id) const override { return thumbnails.value(id); }
    // Only records the id; nothing fills thumbnails in response.
    void requestThumbnail(const QString &id) override { requests.append(id); }

    const QSet<QString> &selectedIDs() const override { return selected; }
    void setSelectedIDs(QSet<QString> ids) override
    {
        selected = std::move(ids);
        ++selectionWrites;
    }
    std::optional<qint64> lastSelectedIndex() const override { return anchor; }
    void setLastSelectedIndex(std::optional<qint64> index) override
    {
        anchor = index;
        ++anchorWrites;
    }
    const QHash<QString, QRectF> &tileFrames() const override { return frames; }
    void setTileFrames(QHash<QString, QRectF> f) override
    {
        frames = std::move(f);
        ++frameWrites;
    }
    const std::optional<QPointF> &dragStart() const override { return start; }
    void setDragStart(std::optional<QPointF> p) override { start = p; }
    const std::optional<QPointF> &dragCurrent() const override { return current; }
    void setDragCurrent(std::optional<QPointF> p) override { current = p; }
    const QSet<QString> &dragBaseSelection() const override { return base; }
    void setDragBaseSelection(QSet<QString> ids) override { base = std::move(ids); }
    const QDateTime &lastDragUpdate() const override { return lastUpdate; }
    void setLastDragUpdate(QDateTime when) override
    {
        lastUpdate = std::move(when);
        ++lastUpdateWrites;
    }

    // The ids of the items at the given positions.
    QSet<QString> idsAt(std::initializer_list<int> positions) const;
    QSet<QString> idsInRange(int from, int to) const; // both included
};

// count files named IMG_0000.JPG ..., every videoEvery-th one a video.
QList<MediaItem> makeGridItems(int count, int videoEvery = 0);

// An image of one colour, encoded.
QByteArray encodedSolidImage(QSize size, const QColor &colour, const char *format = "PNG");
