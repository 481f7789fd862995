#include "browser/MediaGrid.h"

#include "app/Style.h"
#include "app/Theme.h"
#include "browser/MediaGridSource.h"
#include "browser/MediaTile.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kScrollStep = 32;
// Decoded thumbnails are kept for tiles up to this many screen heights
// above and below the view.
constexpr int kKeepScreens = 2;

// A scroll bar that lies over the viewport's edge instead of taking width
// from it, as transient scroll indicators do: the columns are counted on the
// grid's whole width, and the bar sits in the block's side margin, which is
// always wider than the bar.
class OverlayScrollBarStyle : public QProxyStyle {
public:
    OverlayScrollBarStyle() : QProxyStyle(new Style) {}

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        if (metric == PM_ScrollView_ScrollBarOverlap)
            return QProxyStyle::pixelMetric(PM_ScrollBarExtent, option, widget);
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};
} // namespace

MediaGrid::MediaGrid(MediaGridSource &source, QWidget *parent)
    : QAbstractScrollArea(parent), m_source(source), m_selection(source), m_images(MediaTile::kSide, &MediaTile::shaped)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    verticalScrollBar()->setSingleStep(kScrollStep);
    auto *overlay = new OverlayScrollBarStyle;
    overlay->setParent(this);
    verticalScrollBar()->setStyle(overlay);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(true);
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Base, Theme::canvas());
    palette.setColor(QPalette::Window, Theme::canvas());
    viewport()->setPalette(palette);
    m_tileHeight = MediaTile::size().height();
    // Thumbnails are decoded off the main thread; each tile in view is
    // painted again once its own is ready.
    connect(&m_images, &ThumbnailImageCache::imageReady, this, [this](const QString &id) {
        if (!m_inView.contains(id))
            return;
        const QRectF frame = m_source.tileFrames().value(id);
        if (frame.isEmpty()) {
            viewport()->update();
            return;
        }
        viewport()->update(frame.translated(0, -verticalScrollBar()->value()).toAlignedRect());
    });
}

MediaGrid::~MediaGrid() = default;

int MediaGrid::gridColumns(double width)
{
    // The padding on both sides off, one column space added back: each
    // column then takes its width and the space after it.
    const double q = ((width - 2 * kPadding) + kSpacing) / (MediaTile::kSide + kSpacing);
    if (!(q >= kMinimumColumns)) // also a width that is not a number
        return kMinimumColumns;
    return int(std::min(q, 1.0e6));
}

// ---------------------------------------------------------------- geometry

qreal MediaGrid::blockLeft() const
{
    const qreal block = m_columns * MediaTile::kSide + (m_columns - 1) * kSpacing;
    // Centred in the full width; whole points keep the thumbnails sharp.
    return std::floor((viewport()->width() - block) / 2);
}

QRectF MediaGrid::tileFrame(qsizetype index) const
{
    const qsizetype row = index / m_columns;
    const qsizetype column = index % m_columns;
    return {blockLeft() + column * (MediaTile::kSide + kSpacing), kPadding + row * (m_tileHeight + kSpacing),
            MediaTile::kSide, m_tileHeight};
}

std::optional<qsizetype> MediaGrid::tileAt(QPointF point) const
{
    const qreal y = point.y() - kPadding;
    const qreal x = point.x() - blockLeft();
    if (y < 0 || x < 0)
        return std::nullopt;
    const qreal rowPitch = m_tileHeight + kSpacing;
    const qreal columnPitch = MediaTile::kSide + kSpacing;
    const qsizetype row = qsizetype(y / rowPitch);
    const qsizetype column = qsizetype(x / columnPitch);
    if (column >= m_columns || y - row * rowPitch > m_tileHeight || x - column * columnPitch > MediaTile::kSide)
        return std::nullopt;
    const qsizetype index = row * m_columns + column;
    if (index >= m_source.itemCount())
        return std::nullopt;
    return index;
}

qreal MediaGrid::contentHeight() const
{
    const qsizetype rows = (m_source.itemCount() + m_columns - 1) / m_columns;
    return 2 * kPadding + rows * m_tileHeight + std::max<qsizetype>(rows - 1, 0) * kSpacing;
}

QPointF MediaGrid::contentPoint(QPointF viewportPoint) const
{
    return viewportPoint + QPointF(0, verticalScrollBar()->value());
}

std::pair<qsizetype, qsizetype> MediaGrid::tilesInView() const
{
    const qsizetype count = m_source.itemCount();
    const qreal top = verticalScrollBar()->value();
    const qreal bottom = top + viewport()->height();
    const qreal rowPitch = m_tileHeight + kSpacing;
    // The first row whose bottom lies below the top, the last whose top lies
    // above the bottom.
    const qsizetype firstRow = std::max<qsizetype>(0, qsizetype(std::floor((top - kPadding - m_tileHeight) / rowPitch)) + 1);
    const qsizetype endRow = std::max<qsizetype>(0, qsizetype(std::ceil((bottom - kPadding) / rowPitch)));
    const qsizetype first = std::min(count, firstRow * m_columns);
    const qsizetype end = std::min(count, endRow * m_columns);
    return {first, std::max(first, end)};
}

// ---------------------------------------------------------------- updates

void MediaGrid::itemsChanged()
{
    relayout();
    viewport()->update();
}

void MediaGrid::selectionChanged()
{
    viewport()->update();
}

void MediaGrid::thumbnailsChanged()
{
    viewport()->update();
}

void MediaGrid::relayout()
{
    m_columns = gridColumns(viewport()->width());
    QScrollBar *bar = verticalScrollBar();
    const int viewHeight = viewport()->height();
    bar->setPageStep(std::max(viewHeight, 1));
    // The bar lies over the viewport, so showing it changes no width.
    bar->setRange(0, std::max(0, int(std::ceil(contentHeight())) - viewHeight));
    updateTilesInView();
    updateHoverFromCursor();
}

void MediaGrid::updateTilesInView()
{
    if (!isVisible())
        return;
    const auto [first, end] = tilesInView();
    QSet<QString> inView;
    inView.reserve(end - first);
    QHash<QString, QRectF> frames;
    frames.reserve(end - first);
    QList<QString> arrived;
    for (qsizetype i = first; i < end; ++i) {
        const QString &id = m_source.itemAt(i).id;
        inView.insert(id);
        frames.insert(id, tileFrame(i));
        if (!m_inView.contains(id))
            arrived.append(id);
    }
    m_inView = std::move(inView);
    // The memory bound never takes the images in view.
    m_images.setPinned(m_inView);
    if (frames != m_source.tileFrames())
        m_selection.storeTileFrames(std::move(frames));
    // Each tile asks once as it comes into view; the library asks the
    // device at most once per file.
    for (const QString &id : std::as_const(arrived))
        m_source.requestThumbnail(id);

    // Decoded images of tiles far from the view are let go.
    const qreal rowPitch = m_tileHeight + kSpacing;
    const qsizetype screenRows = qsizetype(std::ceil(viewport()->height() / rowPitch)) + 1;
    const qsizetype count = m_source.itemCount();
    const qsizetype keepFirst = std::max<qsizetype>(0, first - kKeepScreens * screenRows * m_columns);
    const qsizetype keepEnd = std::min(count, end + kKeepScreens * screenRows * m_columns);
    if (m_images.size() > keepEnd - keepFirst) {
        QSet<QString> keep;
        keep.reserve(keepEnd - keepFirst);
        for (qsizetype i = keepFirst; i < keepEnd; ++i)
            keep.insert(m_source.itemAt(i).id);
        m_images.retainOnly(keep);
    }
}

void MediaGrid::setHovered(std::optional<QString> id)
{
    if (id == m_hoveredID)
        return;
    m_hoveredID = std::move(id);
    viewport()->update();
}

void MediaGrid::updateHoverFromCursor()
{
    if (!viewport()->underMouse()) {
        setHovered(std::nullopt);
        return;
    }
    const std::optional<qsizetype> tile = tileAt(contentPoint(viewport()->mapFromGlobal(QCursor::pos())));
    setHovered(tile ? std::optional<QString>(m_source.itemAt(*tile).id) : std::nullopt);
}

// ---------------------------------------------------------------- events

void MediaGrid::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const qreal scroll = verticalScrollBar()->value();
    const QRectF dirty = QRectF(event->rect()).translated(0, scroll);
    painter.translate(0, -scroll);
    const qreal dpr = viewport()->devicePixelRatioF();
    const QSet<QString> &selected = m_source.selectedIDs();
    const auto [first, end] = tilesInView();
    for (qsizetype i = first; i < end; ++i) {
        const QRectF frame = tileFrame(i);
        // Shadow and border reach a few points beyond the frame.
        if (!frame.adjusted(-12, -12, 12, 12).intersects(dirty))
            continue;
        const MediaItem &item = m_source.itemAt(i);
        const MediaTile tile{item, m_images.image(item.id, m_source.thumbnailData(item.id), dpr),
                             selected.contains(item.id), m_hoveredID == item.id};
        tile.paint(painter, frame.topLeft());
    }
}

void MediaGrid::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void MediaGrid::scrollContentsBy(int, int dy)
{
    viewport()->scroll(0, dy);
    updateTilesInView();
    updateHoverFromCursor();
}

void MediaGrid::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    relayout();
}

void MediaGrid::hideEvent(QHideEvent *event)
{
    QAbstractScrollArea::hideEvent(event);
    // The tiles are gone: each asks again when it is shown again.
    m_inView.clear();
    m_hoveredID.reset();
    endDrag();
}

void MediaGrid::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    // A drag whose release never came (it happened outside the application)
    // ends before the next one begins.
    endDrag();
    const QPointF point = contentPoint(event->position());
    m_press = Press{point, tileAt(point), false, {}};
    if (m_press->tile)
        m_press->id = m_source.itemAt(*m_press->tile).id;
}

void MediaGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The second click of a double click is a click of its own.
    mousePressEvent(event);
}

void MediaGrid::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF point = contentPoint(event->position());
    const std::optional<qsizetype> tile = tileAt(point);
    setHovered(tile ? std::optional<QString>(m_source.itemAt(*tile).id) : std::nullopt);
    if (!m_press)
        return;
    if (!(event->buttons() & Qt::LeftButton)) {
        endDrag();
        return;
    }
    if (!m_press->dragging) {
        const QPointF moved = point - m_press->point;
        if (std::hypot(moved.x(), moved.y()) < PointerSelection::kMinimumDragDistance)
            return;
        m_press->dragging = true;
    }
    m_selection.dragChanged(m_press->point, point);
    viewport()->update();
}

void MediaGrid::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_press) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    const Press press = *std::exchange(m_press, std::nullopt);
    if (press.dragging) {
        m_selection.dragEnded();
    } else if (press.tile) {
        // A click lands only on the tile it was pressed on, and only while
        // that tile still shows the same file.
        const std::optional<qsizetype> tile = tileAt(contentPoint(event->position()));
        if (tile == press.tile && m_source.itemAt(*tile).id == press.id) {
            const MediaItem item = m_source.itemAt(*tile);
            m_selection.handleTileTap(item, *tile, event->modifiers().testFlag(Qt::ShiftModifier));
        }
    }
    viewport()->update();
}

bool MediaGrid::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Leave)
        setHovered(std::nullopt);
    return QAbstractScrollArea::viewportEvent(event);
}

void MediaGrid::endDrag()
{
    const std::optional<Press> press = std::exchange(m_press, std::nullopt);
    if (press && press.value().dragging)
        m_selection.dragEnded();
}
