#include "app/ZelkApp.h"
#include "imagecapture/sim/SimService.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));

    // Until the libgphoto2 backend lands, the window runs over an empty
    // simulated service: it searches and lists nothing.
    ic::sim::SimService service;

    ZelkApp app(service.browser());
    app.openWindow();
    return QApplication::exec();
}
