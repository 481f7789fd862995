#include "app/ZelkApp.h"

#include "app/ContentView.h"
#include "core/DeviceManager.h"

#include <QApplication>
#include <QIcon>
#include <QPalette>
#include <QStyleFactory>

namespace {

// Fusion's light colours, fixed so that a dark desktop theme does not reach
// the window.
QPalette lightPalette()
{
    QPalette p(QColor(0xef, 0xef, 0xef), QColor(0xef, 0xef, 0xef));
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    p.setColor(QPalette::WindowText, black);
    p.setColor(QPalette::Text, black);
    p.setColor(QPalette::ButtonText, black);
    p.setColor(QPalette::BrightText, white);
    p.setColor(QPalette::Base, white);
    p.setColor(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7));
    p.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc));
    p.setColor(QPalette::ToolTipText, black);
    p.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    p.setColor(QPalette::HighlightedText, white);
    p.setColor(QPalette::Link, QColor(0x00, 0x00, 0xff));
    p.setColor(QPalette::LinkVisited, QColor(0xff, 0x00, 0xff));
    p.setColor(QPalette::PlaceholderText, QColor(0x00, 0x00, 0x00, 0x80));
    const QColor disabledText(0xbe, 0xbe, 0xbe);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Base, QColor(0xef, 0xef, 0xef));
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x91, 0x91, 0x91));
    return p;
}

} // namespace

ZelkApp::ZelkApp(std::shared_ptr<ic::DeviceBrowser> browser, DeviceDetailFactory makeDetail)
    : m_browser(std::move(browser)), m_makeDetail(std::move(makeDetail))
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(lightPalette());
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
