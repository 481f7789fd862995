#pragma once

#include "core/ConnectedDevice.h"

#include <QWidget>

#include <memory>
#include <optional>

class DeviceManager;
class DeviceRow;
class QScrollArea;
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

Q_SIGNALS:
    void rowClicked(const QString &id);

private:
    void rebuild();

    std::shared_ptr<DeviceManager> m_manager;
    std::optional<QString> m_selection;
    QWidget *m_searching;
    QScrollArea *m_scroll;
    QVBoxLayout *m_list;
    QList<DeviceRow *> m_rows;
};
