#include "imagecapture/CatalogueDelivery.h"

#include "imagecapture/SerialQueue.h"

#include <algorithm>
#include <unordered_set>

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
    if (!std::dynamic_pointer_cast<CameraDeviceDelegate>(delegate.lock()))
        return;
    // Queued under the same lock as every change, so the replay holds exactly
    // what was added before it, and nothing reaches the new delegate twice.
    m_queue.post([camera, delegate, snapshot = m_items, complete = m_complete] {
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
    if (items.empty())
        return;
    std::lock_guard lock(m_mutex);
    m_items.insert(m_items.end(), items.begin(), items.end());
    postLocked([items](CameraDeviceDelegate &d, const std::shared_ptr<CameraDevice> &c) { d.didAddItems(c, items); },
               camera);
}

void CatalogueDelivery::remove(const CameraItemList &items, const std::shared_ptr<CameraDevice> &camera)
{
    if (items.empty())
        return;
    // One pass, so that removing many files from a large catalogue stays linear.
    std::unordered_set<const CameraItem *> gone;
    for (const auto &item : items)
        gone.insert(item.get());
    std::lock_guard lock(m_mutex);
    std::erase_if(m_items, [&](const std::shared_ptr<CameraItem> &item) { return gone.count(item.get()) > 0; });
    postLocked([items](CameraDeviceDelegate &d, const std::shared_ptr<CameraDevice> &c) { d.didRemoveItems(c, items); },
               camera);
}

void CatalogueDelivery::complete(const std::shared_ptr<CameraDevice> &camera)
{
    std::lock_guard lock(m_mutex);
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
    return m_items;
}

bool CatalogueDelivery::contains(const CameraItem *item) const
{
    std::lock_guard lock(m_mutex);
    return std::any_of(m_items.begin(), m_items.end(),
                       [item](const std::shared_ptr<CameraItem> &i) { return i.get() == item; });
}

bool CatalogueDelivery::erase(const CameraItem *item)
{
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_items, [item](const std::shared_ptr<CameraItem> &i) { return i.get() == item; }) > 0;
}

void CatalogueDelivery::postLocked(CameraNotification notify, const std::shared_ptr<CameraDevice> &camera)
{
    m_queue.post([camera, target = m_delegate, notify = std::move(notify)] {
        if (auto d = std::dynamic_pointer_cast<CameraDeviceDelegate>(target.lock()))
            notify(*d, camera);
    });
}

} // namespace ic
