/*
 * Keeps a camera's catalogue and posts each change on the camera's SerialQueue. Each change and
 * its post happen under one mutex, so queued notifications follow the order of the changes. Each
 * post captures the delegate of that moment weakly. Items sit in a vector with nullable slots,
 * indexed by a pointer-to-slot hash. setDelegate queues a snapshot replay, so a new camera
 * delegate hears the catalogue before any later change.
 */
#include "imagecapture/CatalogueDelivery.h"

#include "imagecapture/SerialQueue.h"

#include <algorithm>
#include <iterator>

namespace ic {

CatalogueDelivery::CatalogueDelivery(SerialQueue &queue)
    : m_queue(queue)
{
}

std::shared_ptr<DeviceDelegate> CatalogueDelivery::delegate() const
{
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void CatalogueDelivery::setDelegate(std::weak_ptr<DeviceDelegate> delegate,
                                    const std::shared_ptr<CameraDevice> &camera)
{
    std::lock_guard lock(m_mutex);
    m_delegate = delegate;
    // Only a CameraDeviceDelegate gets the replay; a plain DeviceDelegate is stored but hears no
    // catalogue.
    if (!std::dynamic_pointer_cast<CameraDeviceDelegate>(delegate.lock()))
        return;
    // Queued under the same lock as every change, so the replay holds exactly
    // what was added before it, and nothing reaches the new delegate twice.
    m_queue.post([camera, delegate, snapshot = itemsLocked(), complete = m_complete] {
        // Checked again on the queue, since the delegate may be released before the task runs.
        auto d = std::dynamic_pointer_cast<CameraDeviceDelegate>(delegate.lock());
        if (!d)
            return;
        if (!snapshot.empty())
            d->didAddItems(camera, snapshot);
        if (complete)
            d->deviceDidBecomeReadyWithCompleteContentCatalog(camera);
    });
}

void CatalogueDelivery::add(const CameraItemList &items, const std::shared_ptr<CameraDevice> &camera)
{
    // An empty batch posts nothing, so no delegate hears an empty add or remove.
    if (items.empty())
        return;
    std::lock_guard lock(m_mutex);
    for (const auto &item : items) {
        // An item added again is held once, at its latest place.
        eraseLocked(item.get());
        // The new slot's index is the vector's size before the push; with three slots, holes
        // included, the item lands at 3.
        m_positions.insert(item.get(), qsizetype(m_items.size()));
        m_items.push_back(item);
    }
    // The whole batch goes out as one add, including items that were held already and only moved
    // to the end.
    postLocked([items](CameraDeviceDelegate &d, const std::shared_ptr<CameraDevice> &c) { d.didAddItems(c, items); },
               camera);
}

void CatalogueDelivery::remove(const CameraItemList &items, const std::shared_ptr<CameraDevice> &camera)
{
    if (items.empty())
        return;
    std::lock_guard lock(m_mutex);
    for (const auto &item : items)
        eraseLocked(item.get());
    // Every listed item is reported removed, even one that was not held.
    postLocked([items](CameraDeviceDelegate &d, const std::shared_ptr<CameraDevice> &c) { d.didRemoveItems(c, items); },
               camera);
}

void CatalogueDelivery::complete(const std::shared_ptr<CameraDevice> &camera)
{
    std::lock_guard lock(m_mutex);
    // The flag stays set, so a delegate set later hears completion in its replay.
    m_complete = true;
    postLocked([](CameraDeviceDelegate &d, const std::shared_ptr<CameraDevice> &c) {
        d.deviceDidBecomeReadyWithCompleteContentCatalog(c);
    },
               camera);
}

bool CatalogueDelivery::isComplete() const
{
    std::lock_guard lock(m_mutex);
    return m_complete;
}

void CatalogueDelivery::notifyCamera(CameraNotification notify, const std::shared_ptr<CameraDevice> &camera)
{
    std::lock_guard lock(m_mutex);
    postLocked(std::move(notify), camera);
}

void CatalogueDelivery::notifyDevice(DeviceNotification notify, const std::shared_ptr<CameraDevice> &camera)
{
    std::lock_guard lock(m_mutex);
    m_queue.post([camera, target = m_delegate, notify = std::move(notify)] {
        if (auto d = target.lock())
            notify(*d, camera);
    });
}

CameraItemList CatalogueDelivery::items() const
{
    std::lock_guard lock(m_mutex);
    return itemsLocked();
}

CameraItemList CatalogueDelivery::itemsLocked() const
{
    if (m_holes == 0)
        return m_items;
    CameraItemList items;
    items.reserve(m_items.size() - size_t(m_holes));
    std::copy_if(m_items.begin(), m_items.end(), std::back_inserter(items),
                 [](const std::shared_ptr<CameraItem> &item) { return item != nullptr; });
    return items;
}

bool CatalogueDelivery::contains(const CameraItem *item) const
{
    std::lock_guard lock(m_mutex);
    return m_positions.contains(item);
}

bool CatalogueDelivery::erase(const CameraItem *item)
{
    std::lock_guard lock(m_mutex);
    return eraseLocked(item);
}

bool CatalogueDelivery::eraseLocked(const CameraItem *item)
{
    const auto found = m_positions.constFind(item);
    if (found == m_positions.cend())
        return false;
    // The slot is nulled, not erased, so the other items' recorded positions stay valid.
    m_items[size_t(*found)].reset();
    m_positions.erase(found);
    // With 10 slots, the fifth hole gives 10 ≤ 10 and keeps the holes; the sixth gives 12 > 10 and
    // compacts to 4 items.
    if (++m_holes * 2 <= qsizetype(m_items.size()))
        return true;
    // Closing the holes moves every item once: paid for by the removals
    // that made them.
    std::erase(m_items, nullptr);
    m_holes = 0;
    // The compaction shifted items down, so every survivor's position is rewritten.
    for (size_t i = 0; i < m_items.size(); ++i)
        m_positions[m_items[i].get()] = qsizetype(i);
    return true;
}

void CatalogueDelivery::postLocked(CameraNotification notify, const std::shared_ptr<CameraDevice> &camera)
{
    m_queue.post([camera, target = m_delegate, notify = std::move(notify)] {
        // A delegate that is not a CameraDeviceDelegate fails the cast and gets nothing.
        if (auto d = std::dynamic_pointer_cast<CameraDeviceDelegate>(target.lock()))
            notify(*d, camera);
    });
}

} // namespace ic
