#pragma once

#include "core/MediaItem.h"

#include "imagecapture/Device.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class QTimer;

// The catalogue of the camera it is bound to, filled only by the camera's
// notifications. New items and removals are published in coalesced steps
// (0.3 s), so a catalogue of thousands of files does not change `items` once
// per file, and deleting them does not rewrite it once per delete.
// State is read and written on the main thread only.
class MediaLibrary : public QObject,
                     public ic::CameraDeviceDelegate,
                     public std::enable_shared_from_this<MediaLibrary> {
    Q_OBJECT
    Q_PROPERTY(QList<MediaItem> items READ items NOTIFY itemsChanged)
    Q_PROPERTY(QHash<QString, QByteArray> thumbnailCache READ thumbnailCache NOTIFY thumbnailCacheChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(qint64 totalDiscovered READ totalDiscovered NOTIFY totalDiscoveredChanged)

public:
    static std::shared_ptr<MediaLibrary> create();
    ~MediaLibrary() override;

    // Published.
    const QList<MediaItem> &items() const { return m_items; }
    const QHash<QString, QByteArray> &thumbnailCache() const { return m_thumbnailCache; }
    bool isLoading() const { return m_isLoading; }
    qint64 totalDiscovered() const { return m_totalDiscovered; }

    // Held; shared with the transfer engine.
    const QHash<QString, std::shared_ptr<ic::CameraFile>> &rawFiles() const { return m_rawFiles; }
    const QSet<QString> &requestedThumbnails() const { return m_requestedThumbnails; }
    std::shared_ptr<ic::CameraDevice> device() const { return m_device.lock(); }
    void setDevice(std::weak_ptr<ic::CameraDevice> device) { m_device = std::move(device); }
    // The library takes the camera's delegate role over from the manager
    // that opened the session; device errors (a session that could not be
    // opened, an error the device reports) still go on to it, so they are
    // not lost with the role.
    void setDeviceErrorDelegate(std::weak_ptr<ic::DeviceDelegate> delegate);

    void beginLoading();
    void requestThumbnail(const QString &id);
    // The one way an item leaves the catalogue, for a removal the device
    // reports and for the engine's delete alike: rawFiles, requestedThumbnails,
    // thumbnailCache and the unpublished items forget it at once; the
    // published item leaves `items` at the next step, together with every other
    // change of that step (one notification each for items and thumbnailCache).
    // Costs the same whatever the catalogue's size; a second call for the
    // same id changes nothing.
    void removeItem(const QString &id);

    // What the last write of `items` did, so that a view of the list can
    // follow it without building it again. Generations count the writes.
    struct ItemsChange {
        quint64 generation = 0;        // of `items` after the write
        bool incremental = false;      // false: the list was replaced (loading began)
        std::vector<int> removedPositions; // ascending, in the list before the write
        QList<MediaItem> removedItems;     // in the same order
        qsizetype appended = 0;        // items added at the end after the removals
    };
    quint64 itemsGeneration() const { return m_lastChange.generation; }
    const ItemsChange &lastItemsChange() const { return m_lastChange; }

    // From this many items on, a step's removals are worked out on a worker
    // thread, which copies the kept items into the new list while the main
    // thread goes on; the step is published when the worker is done, with
    // the additions that waited for it. Below it, in the step itself. For
    // tests; 50,000 unless set.
    static void setOffThreadRemovalsFrom(qsizetype count);
    // Releases a large list on a worker thread: dropping the last hold on
    // 100,000 records touches every one of them. Small lists go at once.
    static void releaseOffThread(QList<MediaItem> list);

    void ingest(const std::shared_ptr<ic::CameraItem> &item);
    void scheduleFlush();
    void flushPending();
    // The delegate thumbnail path: encodes on the calling (service) thread.
    void storeDeviceThumbnail(std::optional<QImage> image, const std::shared_ptr<ic::CameraItem> &item,
                              const std::shared_ptr<ic::CameraDevice> &sender = {});

    static QString itemID(const ic::CameraFile &file);
    static bool isVideo(const ic::CameraFile &file);
    // The shortest decimal that reads back as the same double, positional,
    // with at least one digit after the point.
    static QString secondsText(double seconds);

    // ic::CameraDeviceDelegate
    void didAddItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override;
    void didRemoveItems(const std::shared_ptr<ic::CameraDevice> &, const ic::CameraItemList &items) override;
    void didReceiveThumbnail(const std::shared_ptr<ic::CameraDevice> &, std::optional<QImage> thumbnail,
                             const std::shared_ptr<ic::CameraItem> &item, std::optional<ic::Error>) override;
    void deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<ic::CameraDevice> &) override;
    void didOpenSession(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error) override;
    void didEncounterError(const std::shared_ptr<ic::Device> &device, std::optional<ic::Error> error) override;

Q_SIGNALS:
    void itemsChanged();
    void thumbnailCacheChanged();
    void isLoadingChanged();
    void totalDiscoveredChanged();

private:
    MediaLibrary();

    // A camera bound earlier may still have the library as its delegate; its
    // notifications must not mix its files into this catalogue.
    bool isFromBoundCamera(const std::weak_ptr<ic::CameraDevice> &sender) const;
    // Runs an armed or cancelled flush task; holds the library weakly.
    static void runFlushTask(const std::weak_ptr<MediaLibrary> &library, QTimer *task);
    std::shared_ptr<ic::DeviceDelegate> deviceErrorDelegate() const;
    void logCatalogueRead() const;
    // The step's share of removals: the published items of m_pendingRemovals leave `items`.
    void takeOutRemovedItems(ItemsChange &change);
    // Hands the step's removals to a worker; the step lands in landRemovals().
    void startRemovalsOffThread();
    struct RemovalWork;
    void landRemovals(RemovalWork work);
    void publishItems(ItemsChange change);

    QList<MediaItem> m_items;
    QHash<QString, QByteArray> m_thumbnailCache;
    bool m_isLoading = false;
    qint64 m_totalDiscovered = 0;
    QElapsedTimer m_loadClock; // since beginLoading, for the log

    QHash<QString, std::shared_ptr<ic::CameraFile>> m_rawFiles;
    QSet<QString> m_requestedThumbnails;
    std::weak_ptr<ic::CameraDevice> m_device;
    QList<MediaItem> m_pendingItems;
    QHash<QString, QByteArray> m_pendingThumbnails;
    // The one armed flush, if any. Guarded: the timer is a child of the
    // application, which deletes it first when it ends before the library.
    QPointer<QTimer> m_flushTask;
    // Published items to take out of `items` at the next step, each named by
    // the text buffer of its id: the item's id, its rawFiles key and the copies
    // `items` hands out share that buffer from ingest on, so a step finds the
    // items by comparing pointers instead of hashing every id of the list.
    std::vector<const QChar *> m_pendingRemovals;
    bool m_thumbnailsRemoved = false; // the next step says thumbnailCache changed
    bool m_removalsInFlight = false;  // a worker works out a step's removals; `items` waits for it
    quint64 m_removalTicket = 0;      // of the work in flight; a later one or a new loading voids it
    ItemsChange m_lastChange;
    // Read on the service's threads, where device errors arrive.
    struct ErrorDelegate;
    const std::unique_ptr<ErrorDelegate> m_errorDelegate;
};
