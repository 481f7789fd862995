#pragma once

#include "core/ConnectedDevice.h"

#include <QWidget>

#include <memory>
#include <optional>

class DeviceManager;
class DeviceRow;
class QScrollArea;
class QScrollBar;
class QVBoxLayout;

// The system symbol that stands for a kind of device.
QString deviceSymbolName(ConnectedDevice::Kind kind);

// The sidebar column: the listed devices, or a searching note while there
// are none. A click on a row asks for that device to be selected; the owner
// keeps the selection and hands it back through setSelection().
class DeviceSidebar : public QWidget {
    Q_OBJECT

public:
    explicit DeviceSidebar(std::shared_ptr<DeviceManager> manager, QWidget *parent = nullptr);
    ~DeviceSidebar() override;

    const std::optional<QString> &selection() const { return m_selection; }
    void setSelection(const std::optional<QString> &selection);

    // The rows in list order.
    QList<DeviceRow *> rows() const { return m_rows; }
    bool isSearching() const;
    // The list's scroll bar, shown while the list scrolls; it lies over the
    // list's trailing margin and takes no width from the rows.
    QScrollBar *scrollBar() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    void rowClicked(const QString &id);

private:
    void rebuild();
    void placeBar();

    std::shared_ptr<DeviceManager> m_manager;
    std::optional<QString> m_selection;
    QWidget *m_searching;
    QScrollArea *m_scroll;
    QScrollBar *m_bar;
    QVBoxLayout *m_list;
    QList<DeviceRow *> m_rows;
};
