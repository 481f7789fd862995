#pragma once

#include "browser/LibraryList.h"

#include "core/LibraryFilter.h"
#include "core/TransferOptions.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class MediaLibrary;
class QTimer;
class TransferEngine;

// The media browser's state: the library and engine it observes, and its own
// fields. Widgets observe it and call its commands; tests drive it alone.
// It answers changes the way the browser's body does, once per update: a
// library change or a filter write is looked at on the event loop's next
// turn, where `filtered` is rebuilt only if the filter differs from the one
// seen at the last update or the number of items does. A library step that
// only took items out is followed without a rebuild: the list keeps its
// order minus those items, at a cost that does not grow with a sort.
class BrowserState : public QObject {
    Q_OBJECT

public:
    BrowserState(std::shared_ptr<MediaLibrary> library, std::shared_ptr<TransferEngine> transfer,
                 QObject *parent = nullptr);
    ~BrowserState() override;

    const std::shared_ptr<MediaLibrary> &library() const { return m_library; }
    const std::shared_ptr<TransferEngine> &transfer() const { return m_transfer; }

    // The browser came into view: look at the library as it is now and
    // rebuild the list. Called each time it does.
    void appear();
    bool hasAppeared() const { return m_appeared; }

    // ----- fields; each write notifies once
    const LibraryFilter &filter() const { return m_filter; }
    void setFilter(const LibraryFilter &filter);
    const QSet<QString> &selectedIDs() const { return m_selectedIDs; }
    void setSelectedIDs(QSet<QString> ids);
    const FilteredList &filtered() const { return m_filtered; }
    std::optional<qint64> lastSelectedIndex() const { return m_lastSelectedIndex; }
    void setLastSelectedIndex(std::optional<qint64> index);
    bool showOptions() const { return m_showOptions; }
    void setShowOptions(bool show);
    bool showProgress() const { return m_showProgress; }
    void setShowProgress(bool show);
    const QHash<QString, QRectF> &tileFrames() const { return m_tileFrames; }
    void setTileFrames(QHash<QString, QRectF> frames);
    const std::optional<QPointF> &dragStart() const { return m_dragStart; }
    void setDragStart(std::optional<QPointF> point);
    const std::optional<QPointF> &dragCurrent() const { return m_dragCurrent; }
    void setDragCurrent(std::optional<QPointF> point);
    const QSet<QString> &dragBaseSelection() const { return m_dragBaseSelection; }
    void setDragBaseSelection(QSet<QString> ids);
    const QDateTime &lastDragUpdate() const { return m_lastDragUpdate; }
    void setLastDragUpdate(QDateTime when);
    bool loadingExceeded10s() const { return m_loadingExceeded10s; }
    // The loading view's wait is under way.
    bool isWaitingForLoadingHint() const;

    // ----- the list
    void refreshFiltered();
    // How many times the list was rebuilt; for tests and diagnostics.
    int refreshCount() const { return m_refreshCount; }
    // How many library steps the list followed without a rebuild.
    int followCount() const { return m_followCount; }

    // ----- selection commands
    void selectAll();
    void deselectAll();
    void selectTop(qint64 n);
    bool isTopSelection() const;
    QString selectionSummary() const;
    qint64 selectedTotalBytes() const;
    static const QList<qint64> &topSelectionCounts();

    // ----- transfer
    void beginTransfer(const TransferOptions &options);
    void dismissProgress();

    // ----- the loading view's ten-second wait
    // What "now" is for the date presets; tests set a fixed moment.
    static void setClock(std::function<QDateTime()> clock);
    // How long the loading view waits before it colours its unlock hint.
    static void setLoadingHintDelay(std::chrono::milliseconds delay);

Q_SIGNALS:
    void filterChanged();
    void selectedIDsChanged();
    void filteredChanged();
    void lastSelectedIndexChanged();
    void showOptionsChanged();
    void showProgressChanged();
    void tileFramesChanged();
    void dragStartChanged();
    void dragCurrentChanged();
    void dragBaseSelectionChanged();
    void lastDragUpdateChanged();
    void loadingExceeded10sChanged();
    // Something the browser shows changed: the filter, the list, the
    // selection, or a published value of the library or the engine. The
    // grid's own fields (tile frames, the drag) and thumbnails reach the grid
    // through their own signals and do not count here.
    void updated();

private:
    void scheduleUpdate();
    void update();
    // Follows a library step that only removed items, if the list was built
    // from the list just before it; false when a rebuild is needed.
    bool followRemovals();
    void replaceFiltered(FilteredList list);
    void restartLoadingTimer();
    void setLoadingExceeded10s(bool exceeded);

    std::shared_ptr<MediaLibrary> m_library;
    std::shared_ptr<TransferEngine> m_transfer;

    LibraryFilter m_filter;
    QSet<QString> m_selectedIDs;
    FilteredList m_filtered;
    std::optional<qint64> m_lastSelectedIndex;
    bool m_showOptions = false;
    bool m_showProgress = false;
    QHash<QString, QRectF> m_tileFrames;
    std::optional<QPointF> m_dragStart;
    std::optional<QPointF> m_dragCurrent;
    QSet<QString> m_dragBaseSelection;
    QDateTime m_lastDragUpdate;
    bool m_loadingExceeded10s = false;

    // Values derived from the selection, computed at most once per change of
    // their inputs: the bars read them on every refresh, and a sum over a
    // library of 100,000 files is too slow for each scroll or transfer step.
    mutable std::optional<qint64> m_selectedBytesCache;
    mutable quint64 m_selectedBytesGeneration = 0; // the library's items the sum was taken over
    mutable std::optional<bool> m_topSelectionCache;

    // What the last update saw.
    bool m_appeared = false;
    bool m_updatePending = false;
    LibraryFilter m_seenFilter;
    qsizetype m_seenCount = 0;
    quint64 m_builtGeneration = 0; // the library's items `filtered` was made from
    std::optional<bool> m_seenLoading; // the loading timer's key
    QTimer *m_loadingTimer = nullptr;
    int m_refreshCount = 0;
    int m_followCount = 0;
};
