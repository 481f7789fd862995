#pragma once

#include <QDateTime>
#include <QHash>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <functional>

class MediaGridSource;
struct MediaItem;

// Selecting files with the pointer: a click toggles one file, a Shift-click
// adds the run from the anchor to the clicked file, and a rubber band adds
// every tile it touches to the selection that existed when the drag began.
// Works on the source's fields; main thread only.
class PointerSelection {
public:
    using Clock = std::function<QDateTime()>;

    // Hit tests of a drag run at most this often, plus once at its end.
    static constexpr qint64 kThrottleMSecs = 50;
    // A press becomes a drag once the pointer has moved this far.
    static constexpr qreal kMinimumDragDistance = 10;

    explicit PointerSelection(MediaGridSource &source);

    // The wall clock by default; tests step their own.
    void setClock(Clock clock);

    void handleTileTap(const MediaItem &item, qint64 index, bool shift);
    void dragChanged(QPointF start, QPointF current);
    void updateRubberBand();
    void dragEnded();
    void storeTileFrames(QHash<QString, QRectF> frames);

    // Whether a drag rectangle touches a tile frame: their insides overlap.
    // A drag straight down or across has no width or height and still hits
    // the tiles it passes through; frames that only share an edge do not.
    static bool touches(const QRectF &drag, const QRectF &tile);

private:
    MediaGridSource &m_source;
    Clock m_clock;
};
