/*
 * Implements CatalogueRig, which pairs a simulated camera with a MediaLibrary; after each camera
 * action it waits for the simulated service to go idle and returns whether it did. NotificationLog
 * appends one name for each library signal, in arrival order.
 */
#include "catalogue_fixture.h"

#include <QCoreApplication>
#include <QTimer>

// The header declares service before camera, so the service exists when it makes the camera.
CatalogueRig::CatalogueRig()
    : camera(service.addCamera())
{
}

// The device is set before the library becomes its delegate and begins loading; the delegate is
// held as a weak_ptr.
bool CatalogueRig::bind(const std::shared_ptr<ic::sim::SimCamera> &target)
{
    library->setDevice(target);
    target->setDelegate(std::weak_ptr<ic::CameraDeviceDelegate>(library));
    library->beginLoading();
    return service.waitForIdle();
}

std::shared_ptr<ic::sim::SimFile> CatalogueRig::numberedFile(int index) const
{
    ic::sim::FileSpec spec;
    spec.name = QStringLiteral("IMG_%1.JPG").arg(index);
    spec.size = 100 + index;
    // Files are one second apart, e.g. index 3 gives 103 bytes and 3000 ms past the base.
    spec.creationDate = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL + index * 1000LL, Qt::UTC);
    return camera->makeFile(spec);
}

ic::CameraItemList CatalogueRig::numberedFiles(int from, int count) const
{
    ic::CameraItemList items;
    for (int i = from; i < from + count; ++i)
        items.push_back(numberedFile(i));
    return items;
}

bool CatalogueRig::add(const ic::CameraItemList &items)
{
    camera->addItems(items);
    return service.waitForIdle();
}

bool CatalogueRig::remove(const ic::CameraItemList &items)
{
    camera->removeItems(items);
    return service.waitForIdle();
}

bool CatalogueRig::complete()
{
    camera->completeCatalogue();
    return service.waitForIdle();
}

bool CatalogueRig::noFlushTask()
{
    // Looks only at the application's direct QTimer children with that object name.
    return QCoreApplication::instance()
        ->findChildren<QTimer *>(QStringLiteral("MediaLibrary.flushTask"), Qt::FindDirectChildrenOnly)
        .isEmpty();
}

// Each lambda uses this as context, so it is disconnected when the log is destroyed.
NotificationLog::NotificationLog(MediaLibrary &library)
{
    connect(&library, &MediaLibrary::itemsChanged, this, [this] { m_names << QStringLiteral("items"); });
    connect(&library, &MediaLibrary::thumbnailCacheChanged, this, [this] { m_names << QStringLiteral("thumbnailCache"); });
    connect(&library, &MediaLibrary::isLoadingChanged, this, [this] { m_names << QStringLiteral("isLoading"); });
    connect(&library, &MediaLibrary::totalDiscoveredChanged, this, [this] { m_names << QStringLiteral("totalDiscovered"); });
}

QStringList NotificationLog::withoutDiscovered() const
{
    QStringList names = m_names;
    names.removeAll(QStringLiteral("totalDiscovered"));
    return names;
}
