#pragma once

#include "imagecapture/Device.h"

#include <QHash>

#include <functional>
#include <memory>
#include <mutex>

namespace ic {

class SerialQueue;

// A camera's catalogue together with the delegate it is delivered to, so
// that every backend keeps the service's delivery rule the same way:
// - each notification is posted on the camera's delivery queue, in the order
//   of the changes, for the delegate of the moment of the change;
// - camera notifications reach only a delegate that takes them;
// - a delegate that takes them, when set, first hears the whole current
//   catalogue as one add, then "catalogue complete" if it is complete.
// Thread-safe; never calls a delegate itself, and never under its lock.
class CatalogueDelivery {
public:
    using CameraNotification = std::function<void(CameraDeviceDelegate &, const std::shared_ptr<CameraDevice> &)>;
    using DeviceNotification = std::function<void(DeviceDelegate &, const std::shared_ptr<CameraDevice> &)>;

    // The queue is the camera's and outlives this object.
    explicit CatalogueDelivery(SerialQueue &queue);

    std::shared_ptr<DeviceDelegate> delegate() const;
    void setDelegate(std::weak_ptr<DeviceDelegate> delegate, const std::shared_ptr<CameraDevice> &camera);

    void add(const CameraItemList &items, const std::shared_ptr<CameraDevice> &camera);
    void remove(const CameraItemList &items, const std::shared_ptr<CameraDevice> &camera);
    // Marks the catalogue complete and says so, each time it is called.
    void complete(const std::shared_ptr<CameraDevice> &camera);
    bool isComplete() const;

    // Any other notification, for the delegate of this moment.
    void notifyCamera(CameraNotification notify, const std::shared_ptr<CameraDevice> &camera);
    void notifyDevice(DeviceNotification notify, const std::shared_ptr<CameraDevice> &camera);

    CameraItemList items() const;
    bool contains(const CameraItem *item) const;
    // Takes an item out without a notification, for a change that its
    // requester hears of through a completion. False if it was not there.
    bool erase(const CameraItem *item);

private:
    void postLocked(CameraNotification notify, const std::shared_ptr<CameraDevice> &camera);
    // Takes one item out in constant time (amortised), keeping the others' order.
    bool eraseLocked(const CameraItem *item);
    CameraItemList itemsLocked() const;

    SerialQueue &m_queue;
    mutable std::mutex m_mutex;
    std::weak_ptr<DeviceDelegate> m_delegate;
    // The catalogue in the order of its changes. A removed item leaves a
    // hole, so that a delete does not move the rest of a large catalogue;
    // the holes are closed once they make up half of the list.
    CameraItemList m_items;
    QHash<const CameraItem *, qsizetype> m_positions; // of every item in m_items
    qsizetype m_holes = 0;
    bool m_complete = false;
};

} // namespace ic
