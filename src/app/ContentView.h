#pragma once

#include "app/DeviceDetail.h"

#include <QMainWindow>

#include <memory>
#include <optional>

class DeviceManager;
class DeviceSidebar;
class QAction;
class QSplitter;
class QVBoxLayout;
class WelcomeView;

// The main window: the device sidebar beside the detail column, under a
// toolbar with one "Search" button. Each window keeps its own selection, a
// device id that only a click on a sidebar row writes.
class ContentView : public QMainWindow {
    Q_OBJECT

public:
    // makeDetail builds the detail column's view for a selected device.
    ContentView(std::shared_ptr<DeviceManager> manager, DeviceDetailFactory makeDetail, QWidget *parent = nullptr);
    ~ContentView() override;

    // The size a new window opens at, given the screen's available area
    // (invalid when unknown); the minimum wins over a smaller screen.
    static QSize launchSize(QSize available);

    const std::optional<QString> &selection() const { return m_selection; }

    DeviceSidebar *sidebar() const { return m_sidebar; }
    QSplitter *splitter() const { return m_splitter; }
    QAction *searchAction() const { return m_search; }
    // What the detail column shows: exactly one of the two is set.
    DeviceDetail *detail() const { return m_detail; }
    WelcomeView *welcome() const { return m_welcome; }

Q_SIGNALS:
    // The new-window command was given in this window.
    void newWindowRequested();

private:
    void select(const QString &id);
    void updateDetail();

    std::shared_ptr<DeviceManager> m_manager;
    DeviceDetailFactory m_makeDetail;
    std::optional<QString> m_selection;
    DeviceSidebar *m_sidebar;
    QSplitter *m_splitter;
    QWidget *m_detailColumn;
    QVBoxLayout *m_detailLayout;
    QAction *m_search;
    DeviceDetail *m_detail = nullptr;
    WelcomeView *m_welcome = nullptr;
};
