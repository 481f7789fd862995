/*
 * Provides the main window: a toolbar Search action that starts device scanning, and a splitter
 * with a device sidebar and a detail column. A sidebar click selects a device id. updateDetail,
 * which also runs on each devicesChanged, looks that id up among the manager's devices and shows a
 * detail widget from the factory, or a welcome view when nothing matches. Only one of the two sits
 * in the column at a time; the replaced one is detached and deleted later.
 */
#include "app/ContentView.h"

#include "app/DeviceSidebar.h"
#include "app/Symbols.h"
#include "app/Theme.h"
#include "app/WelcomeView.h"
#include "core/DeviceManager.h"
#include "core/Text.h"

#include <QAction>
#include <QScreen>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

namespace {
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 600;
constexpr int kSidebarMinWidth = 240;
constexpr int kSidebarWidth = 280;
} // namespace

QSize ContentView::launchSize(QSize available)
{
    // Wide and tall enough for every bar of the browser to show its content
    // whole; never more than the screen offers, never less than the minimum.
    constexpr QSize kLaunchSize(1200, 800);
    // An invalid size, as when no screen is known, yields the full 1200x800.
    if (!available.isValid())
        return kLaunchSize;
    // For example, 1000x700 available gives 1000x700, while 800x500 gives 900x600, larger than the
    // screen but at the minimum.
    return kLaunchSize.boundedTo(available).expandedTo(QSize(kMinWidth, kMinHeight));
}

ContentView::ContentView(std::shared_ptr<DeviceManager> manager, DeviceDetailFactory makeDetail, QWidget *parent)
    : QMainWindow(parent), m_manager(std::move(manager)), m_makeDetail(std::move(makeDetail))
{
    m_search = new QAction(Symbols::icon(u"arrow.clockwise", 18, Theme::ink()), localized("Search"), this);
    QObject::connect(m_search, &QAction::triggered, this, [this] { m_manager->startScanning(); });
    auto *toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // Disabling the toggle action stops the toolbar from being hidden.
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    toolbar->setIconSize(QSize(18, 18));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->addAction(m_search);
    // Like a title-bar button: clicked, never focused.
    toolbar->widgetForAction(m_search)->setFocusPolicy(Qt::NoFocus);
    addToolBar(toolbar);
    setUnifiedTitleAndToolBarOnMac(true);

    auto *newWindow = new QAction(this);
    newWindow->setShortcut(QKeySequence::New);
    QObject::connect(newWindow, &QAction::triggered, this, &ContentView::newWindowRequested);
    // Adding the action to the window makes the New shortcut work without the action showing in
    // any menu or bar.
    addAction(newWindow);

    m_sidebar = new DeviceSidebar(m_manager);
    m_sidebar->setMinimumWidth(kSidebarMinWidth);
    QObject::connect(m_sidebar, &DeviceSidebar::rowClicked, this, &ContentView::select);

    m_detailColumn = new QWidget;
    Theme::fillBackground(m_detailColumn, Theme::canvas());
    m_detailLayout = new QVBoxLayout(m_detailColumn);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    m_detailLayout->setSpacing(0);

    m_splitter = new QSplitter(Qt::Horizontal);
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(1);
    m_splitter->addWidget(m_sidebar);
    m_splitter->addWidget(m_detailColumn);
    // A wider window widens the detail column; the sidebar keeps its width.
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setMinimumSize(kMinWidth, kMinHeight);
    // Starts the widths at 280 and 620, which together fill the 900 minimum.
    m_splitter->setSizes({kSidebarWidth, kMinWidth - kSidebarWidth});
    setCentralWidget(m_splitter);

    resize(launchSize(screen() ? screen()->availableGeometry().size() : QSize()));

    QObject::connect(m_manager.get(), &DeviceManager::devicesChanged, this, &ContentView::updateDetail);
    updateDetail();
}

ContentView::~ContentView() = default;

void ContentView::select(const QString &id)
{
    // Reselecting the current id does nothing, so no lookup or rebuild happens.
    if (m_selection == id)
        return;
    m_selection = id;
    m_sidebar->setSelection(m_selection);
    updateDetail();
}

void ContentView::updateDetail()
{
    // The record is looked up afresh each time: the selection is an id, and
    // may name a device that is not listed at the moment.
    const ConnectedDevice *record = nullptr;
    if (m_selection) {
        for (const ConnectedDevice &device : m_manager->devices()) {
            if (device.id == *m_selection) {
                record = &device;
                break;
            }
        }
    }

    if (record) {
        if (m_detail) {
            // Pushes the record only when it differs, so an unrelated devicesChanged leaves the
            // widget as is.
            if (!(m_detail->device() == *record))
                m_detail->setDevice(*record);
        } else {
            if (m_welcome) {
                m_detailLayout->removeWidget(m_welcome);
                m_welcome->hide();
                // The welcome view is detached and hidden at once, but deleted only when control
                // returns to the event loop.
                m_welcome->deleteLater();
                m_welcome = nullptr;
            }
            // The detail widget is built once, then updated in place through setDevice for later
            // selections.
            m_detail = m_makeDetail(m_manager, *record, m_detailColumn);
            m_detailLayout->addWidget(m_detail);
            m_detail->show();
        }
        setWindowTitle(record->name);
        return;
    }

    if (!m_welcome) {
        if (m_detail) {
            m_detailLayout->removeWidget(m_detail);
            m_detail->hide();
            m_detail->deleteLater();
            m_detail = nullptr;
        }
        m_welcome = new WelcomeView(m_detailColumn);
        m_detailLayout->addWidget(m_welcome);
        m_welcome->show();
    }
    // Without a matching device, the title is cleared.
    setWindowTitle(QString());
}
