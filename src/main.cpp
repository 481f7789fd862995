#include "app/ZelkApp.h"
#include "imagecapture/gphoto/GPhotoBrowser.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));

    ZelkApp app(ic::gphoto::makeDeviceBrowser());
    app.openWindow();
    return QApplication::exec();
}
