#pragma once

#include "app/DeviceDetail.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <memory>

namespace ic {
class DeviceBrowser;
}
class ContentView;

// The application: the one DeviceManager of the process and its windows,
// always drawn in the light appearance.
class ZelkApp : public QObject {
    Q_OBJECT

public:
    // The manager is built over the browser when the first window needs it;
    // every window builds its detail column's view with makeDetail.
    ZelkApp(std::shared_ptr<ic::DeviceBrowser> browser, DeviceDetailFactory makeDetail);
    ~ZelkApp() override;

    const std::shared_ptr<DeviceManager> &deviceManager();

    // Opens another main window over the same manager, with a selection of its own.
    ContentView *openWindow();
    QList<ContentView *> windows() const;

private:
    std::shared_ptr<ic::DeviceBrowser> m_browser;
    DeviceDetailFactory m_makeDetail;
    std::shared_ptr<DeviceManager> m_manager;
    QList<QPointer<ContentView>> m_windows;
};
