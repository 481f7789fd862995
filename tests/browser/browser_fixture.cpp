/*
 * Builds the test rigs. BrowserRig wires one simulated camera into a MediaLibrary and a
 * TransferEngine, with a BrowserState over both. Each of its waits reports success as a bool
 * instead of failing the test. WindowRig builds a shown ContentView over a DeviceManager, plugs in
 * cameras with numbered files, and selects a device by clicking its sidebar row.
 */
#include "browser_fixture.h"

#include "browser/DeviceDetailView.h"

#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"

#include <QTest>

BrowserRig::BrowserRig()
    : camera(service.addCamera())
{
    // The state is built in the body, after the library and engine members are initialised,
    // because it takes both.
    state = std::make_unique<BrowserState>(library, engine);
}

std::shared_ptr<ic::sim::SimFile> BrowserRig::file(const QString &name, bool video, qint64 size,
                                                   std::optional<QDateTime> created)
{
    ic::sim::FileSpec spec;
    spec.name = name;
    spec.uti = video ? QStringLiteral("com.apple.quicktime-movie") : QStringLiteral("public.jpeg");
    // The content is filled with 'x' bytes; the int cast means size must fit in an int.
    spec.content = QByteArray(int(size), 'x');
    spec.size = size;
    spec.creationDate = created;
    return camera->makeFile(spec);
}

bool BrowserRig::bind()
{
    library->setDevice(camera);
    // Making the library the camera's delegate routes the camera's reports to it; loading then
    // begins before the engine is bound to the same library and camera.
    camera->setDelegate(std::weak_ptr<ic::CameraDeviceDelegate>(library));
    library->beginLoading();
    engine->setLibrary(library);
    engine->setDevice(camera);
    return service.waitForIdle();
}

bool BrowserRig::load(const ic::CameraItemList &files)
{
    if (!bind())
        return false;
    camera->addItems(files);
    camera->completeCatalogue();
    // Gives the library up to 10 seconds to finish loading after the simulated service goes idle.
    return service.waitForIdle() && QTest::qWaitFor([this] { return !library->isLoading(); }, 10000);
}

QDateTime at(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

WindowRig::WindowRig() : window(std::make_unique<ContentView>(manager, &DeviceDetailView::create))
{
    window->resize(1000, 640);
    window->show();
}

std::shared_ptr<ic::sim::SimCamera> WindowRig::plug(const QString &id, const QString &name, int files,
                                                    std::chrono::milliseconds downloadDelay)
{
    auto camera = service.addCamera({id, name, std::nullopt});
    ic::CameraItemList items;
    for (int i = 0; i < files; ++i) {
        ic::sim::FileSpec spec;
        spec.name = QStringLiteral("IMG_%1.JPG").arg(i + 1);
        spec.content = QByteArray(100 * (i + 1), char('a' + i));
        spec.creationDate = QDateTime(QDate(2024, 5, 1 + i), QTime(9, 0));
        spec.downloadDelay = downloadDelay;
        items.push_back(camera->makeFile(spec));
    }
    camera->addItems(items);
    camera->completeCatalogue();
    service.waitForIdle();
    return camera;
}

void WindowRig::select(const QString &id)
{
    for (DeviceRow *row : window->sidebar()->rows()) {
        if (row->device().id == id) {
            // The click lands 6 pixels in from the row's trailing edge, at its vertical middle.
            QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 6, row->height() / 2));
            return;
        }
    }
    QFAIL("no row for the device");
}

DeviceDetailView *WindowRig::detail() const
{
    // Null when the detail area holds a view other than DeviceDetailView.
    return qobject_cast<DeviceDetailView *>(window->detail());
}
