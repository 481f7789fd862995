/*
 * Adapts BrowserState to the MediaGridSource interface the grid reads. Each getter forwards to the
 * state and each setter calls the state's matching setter, so the grid's selection, anchor index,
 * tile frames and drag fields live in BrowserState and report changes through its signals.
 * Thumbnails come from the state's library; without a library, thumbnailData answers empty and
 * requestThumbnail does nothing. connect wires the state's and the library's change signals to the
 * grid's refresh slots.
 */
#include "browser/BrowserGridSource.h"

#include "browser/BrowserState.h"
#include "browser/MediaGrid.h"

#include "core/MediaLibrary.h"

BrowserGridSource::BrowserGridSource(BrowserState &state) : m_state(state) {}

void BrowserGridSource::connect(MediaGrid *grid)
{
    QObject::connect(&m_state, &BrowserState::filteredChanged, grid, &MediaGrid::itemsChanged);
    QObject::connect(&m_state, &BrowserState::selectedIDsChanged, grid, &MediaGrid::selectionChanged);
    // The library signal is wired only if a library exists when connect runs.
    if (MediaLibrary *library = m_state.library().get())
        QObject::connect(library, &MediaLibrary::thumbnailCacheChanged, grid, &MediaGrid::thumbnailsChanged);
}

qsizetype BrowserGridSource::itemCount() const
{
    return m_state.filtered().size();
}

const MediaItem &BrowserGridSource::itemAt(qsizetype index) const
{
    // index must lie below itemCount(); nothing here checks it.
    return m_state.filtered().at(index);
}

QByteArray BrowserGridSource::thumbnailData(const QString &id) const
{
    const std::shared_ptr<MediaLibrary> &library = m_state.library();
    // An id with no cached thumbnail also yields an empty array, the same answer as having no
    // library.
    return library ? library->thumbnailCache().value(id) : QByteArray();
}

void BrowserGridSource::requestThumbnail(const QString &id)
{
    if (const std::shared_ptr<MediaLibrary> &library = m_state.library())
        library->requestThumbnail(id);
}

const QSet<QString> &BrowserGridSource::selectedIDs() const
{
    return m_state.selectedIDs();
}

void BrowserGridSource::setSelectedIDs(QSet<QString> ids)
{
    m_state.setSelectedIDs(std::move(ids));
}

std::optional<qint64> BrowserGridSource::lastSelectedIndex() const
{
    return m_state.lastSelectedIndex();
}

void BrowserGridSource::setLastSelectedIndex(std::optional<qint64> index)
{
    m_state.setLastSelectedIndex(index);
}

const QHash<QString, QRectF> &BrowserGridSource::tileFrames() const
{
    return m_state.tileFrames();
}

void BrowserGridSource::setTileFrames(QHash<QString, QRectF> frames)
{
    m_state.setTileFrames(std::move(frames));
}

const std::optional<QPointF> &BrowserGridSource::dragStart() const
{
    return m_state.dragStart();
}

void BrowserGridSource::setDragStart(std::optional<QPointF> point)
{
    m_state.setDragStart(point);
}

const std::optional<QPointF> &BrowserGridSource::dragCurrent() const
{
    return m_state.dragCurrent();
}

void BrowserGridSource::setDragCurrent(std::optional<QPointF> point)
{
    m_state.setDragCurrent(point);
}

const QSet<QString> &BrowserGridSource::dragBaseSelection() const
{
    return m_state.dragBaseSelection();
}

void BrowserGridSource::setDragBaseSelection(QSet<QString> ids)
{
    m_state.setDragBaseSelection(std::move(ids));
}

const QDateTime &BrowserGridSource::lastDragUpdate() const
{
    return m_state.lastDragUpdate();
}

void BrowserGridSource::setLastDragUpdate(QDateTime when)
{
    m_state.setLastDragUpdate(std::move(when));
}
