#pragma once

#include "browser/PointerSelection.h"
#include "browser/ThumbnailImageCache.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>

#include <optional>

class MediaGridSource;

// The browser's grid of files: fixed 130-point columns, as many as the width
// allows but at least two, the block centred with 24 points of padding. One
// scroll area paints the tiles in view and nothing else, so the number of
// files costs only their place in the list. Tile frames and drag locations
// are measured in content coordinates, from the top-left corner of the
// scrolled content, so scrolling changes none of them.
//
// Each tile that comes into view asks the source for its thumbnail once; the
// tiles in view report their frames for the rubber band. Clicks, Shift-clicks
// and drags change the selection through PointerSelection.
class MediaGrid : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr qreal kSpacing = 16; // between columns and between rows
    static constexpr qreal kPadding = 24; // around the block
    static constexpr int kMinimumColumns = 2;

    explicit MediaGrid(MediaGridSource &source, QWidget *parent = nullptr);
    ~MediaGrid() override;

    // How many columns a width (points) holds.
    static int gridColumns(double width);

    int columns() const { return m_columns; }
    // A tile's frame, thumbnail and caption, in content coordinates.
    QRectF tileFrame(qsizetype index) const;
    // The tile whose frame holds a content point.
    std::optional<qsizetype> tileAt(QPointF point) const;
    // Content height: the rows and the padding.
    qreal contentHeight() const;
    // Maps a viewport point into content coordinates.
    QPointF contentPoint(QPointF viewportPoint) const;
    // The positions of the tiles in view, first and one past the last.
    std::pair<qsizetype, qsizetype> tilesInView() const;

    std::optional<QString> hoveredID() const { return m_hoveredID; }
    PointerSelection &pointerSelection() { return m_selection; }
    const ThumbnailImageCache &imageCache() const { return m_images; }

public Q_SLOTS:
    // The shown list was rebuilt.
    void itemsChanged();
    // The selection or the thumbnails changed.
    void selectionChanged();
    void thumbnailsChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void relayout();
    // Finds the tiles now in view: asks for the thumbnails of those that
    // came into view, reports their frames, trims the decoded images.
    void updateTilesInView();
    void setHovered(std::optional<QString> id);
    void updateHoverFromCursor();
    void endDrag();
    qreal blockLeft() const;

    MediaGridSource &m_source;
    PointerSelection m_selection;
    ThumbnailImageCache m_images;

    int m_columns = kMinimumColumns;
    qreal m_tileHeight = 0;

    QSet<QString> m_inView; // ids of the tiles built for the view
    std::optional<QString> m_hoveredID;

    struct Press {
        QPointF point; // content coordinates
        std::optional<qsizetype> tile;
        bool dragging = false;
        QString id; // of the pressed tile
    };
    std::optional<Press> m_press;
};
