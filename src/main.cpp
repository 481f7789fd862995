#include "imagecapture/sim/SimService.h"

#include "core/DeviceManager.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));

    // Until the real backend and the window exist, the executable starts the
    // device manager over an empty simulated service.
    ic::sim::SimService service;
    auto manager = DeviceManager::create(service.browser());
    return 0;
}
