#include "app/ZelkApp.h"
#include "browser/DeviceDetailView.h"
#include "imagecapture/gphoto/GPhotoBrowser.h"
#include "imagecapture/gphoto/GPhotoLibrary.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Before any thread: libgphoto2's process-wide state (GPhotoLibrary.h).
    ic::gphoto::GPhotoLibrary::start();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));

    // The shell shows the browser layer's detail view for a selected device.
    ZelkApp app(ic::gphoto::makeDeviceBrowser(), &DeviceDetailView::create);
    app.openWindow();
    return QApplication::exec();
}
