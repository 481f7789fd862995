#include "browser_fixture.h"

#include <QTest>

BrowserRig::BrowserRig()
    : camera(service.addCamera())
{
    state = std::make_unique<BrowserState>(library, engine);
}

std::shared_ptr<ic::sim::SimFile> BrowserRig::file(const QString &name, bool video, qint64 size,
                                                   std::optional<QDateTime> created)
{
    ic::sim::FileSpec spec;
    spec.name = name;
    spec.uti = video ? QStringLiteral("com.apple.quicktime-movie") : QStringLiteral("public.jpeg");
    spec.content = QByteArray(int(size), 'x');
    spec.size = size;
    spec.creationDate = created;
    return camera->makeFile(spec);
}

bool BrowserRig::bind()
{
    library->setDevice(camera);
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
    return service.waitForIdle() && QTest::qWaitFor([this] { return !library->isLoading(); }, 10000);
}

QDateTime at(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}
