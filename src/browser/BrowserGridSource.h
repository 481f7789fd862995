#pragma once

#include "browser/MediaGridSource.h"

class BrowserState;
class MediaGrid;

// The grid's view of the browser's state: the shown list, the library's
// thumbnails, and the selection and drag fields, written through the state's
// own setters.
class BrowserGridSource : public MediaGridSource {
public:
    explicit BrowserGridSource(BrowserState &state);

    // Tells grid of every change of the list, the selection and the
    // thumbnails, for as long as both exist.
    void connect(MediaGrid *grid);

    qsizetype itemCount() const override;
    const MediaItem &itemAt(qsizetype index) const override;
    QByteArray thumbnailData(const QString &id) const override;
    void requestThumbnail(const QString &id) override;

    const QSet<QString> &selectedIDs() const override;
    void setSelectedIDs(QSet<QString> ids) override;
    std::optional<qint64> lastSelectedIndex() const override;
    void setLastSelectedIndex(std::optional<qint64> index) override;

    const QHash<QString, QRectF> &tileFrames() const override;
    void setTileFrames(QHash<QString, QRectF> frames) override;
    const std::optional<QPointF> &dragStart() const override;
    void setDragStart(std::optional<QPointF> point) override;
    const std::optional<QPointF> &dragCurrent() const override;
    void setDragCurrent(std::optional<QPointF> point) override;
    const QSet<QString> &dragBaseSelection() const override;
    void setDragBaseSelection(QSet<QString> ids) override;
    const QDateTime &lastDragUpdate() const override;
    void setLastDragUpdate(QDateTime when) override;

private:
    BrowserState &m_state;
};
