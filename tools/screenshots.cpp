// Renders the main window over the simulated service in each of its states
// and writes one PNG per state.

#include "app/ContentView.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/ZelkApp.h"
#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QDir>
#include <QTest>

#include <cstdio>
#include <functional>

namespace {

constexpr QSize kWindowSize(1000, 640);

bool save(QWidget &window, const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void clickRow(ContentView &window, int index)
{
    DeviceRow *row = window.sidebar()->rows().value(index);
    if (row)
        QTest::mouseClick(row, Qt::LeftButton);
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ZELK_SCREENSHOT_DIR));
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir.path()));
        return 1;
    }

    ic::sim::SimService service;
    ZelkApp app(service.browser());
    ContentView *window = app.openWindow();
    window->resize(kWindowSize);
    service.waitForIdle();

    bool ok = save(*window, dir, QStringLiteral("welcome"));

    service.addCamera({QStringLiteral("00008110-001A"), QStringLiteral("Anna's iPhone"), std::nullopt});
    service.addCamera({QStringLiteral("00008027-0042"), QStringLiteral("iPad Pro"), std::nullopt});
    service.addCamera({QStringLiteral("usb:002,007"), QStringLiteral("Canon EOS R6"), std::nullopt});
    service.waitForIdle();
    ok = save(*window, dir, QStringLiteral("devices")) && ok;

    clickRow(*window, 0);
    service.waitForIdle();
    ok = save(*window, dir, QStringLiteral("device-selected")) && ok;

    return ok ? 0 : 1;
}
