#include "app/ZelkApp.h"

#include "app/ContentView.h"
#include "app/Style.h"
#include "core/DeviceManager.h"

#include <QApplication>
#include <QIcon>

ZelkApp::ZelkApp(std::shared_ptr<ic::DeviceBrowser> browser, DeviceDetailFactory makeDetail)
    : m_browser(std::move(browser)), m_makeDetail(std::move(makeDetail))
{
    Style::apply();
    // The desktop pairs the windows with the launcher entry by this name. The
    // icon is built in, so a window has it also when Zelk runs uninstalled.
    QApplication::setDesktopFileName(QStringLiteral(ZELK_APP_ID));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/" ZELK_APP_ID ".svg")));
}

ZelkApp::~ZelkApp()
{
    // Windows go first; the manager lives as long as the application.
    for (const QPointer<ContentView> &window : std::as_const(m_windows))
        delete window.data();
}

const std::shared_ptr<DeviceManager> &ZelkApp::deviceManager()
{
    if (!m_manager)
        m_manager = DeviceManager::create(m_browser);
    return m_manager;
}

ContentView *ZelkApp::openWindow()
{
    m_windows.removeAll(nullptr);
    auto *window = new ContentView(deviceManager(), m_makeDetail);
    window->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(window, &ContentView::newWindowRequested, this, [this] { openWindow(); });
    m_windows.append(window);
    window->show();
    return window;
}

QList<ContentView *> ZelkApp::windows() const
{
    QList<ContentView *> open;
    for (const QPointer<ContentView> &window : m_windows) {
        if (window)
            open.append(window.data());
    }
    return open;
}
