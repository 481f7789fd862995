#pragma once

#include "core/ConnectedDevice.h"

#include <QWidget>

class QLabel;
class SymbolImage;

// The caption under a device's name: its kind's raw text with each word
// capitalised ("Iphone", "Ipad", "Camera", "Other").
QString kindCaption(ConnectedDevice::Kind kind);

// One device in the sidebar: its symbol, name and kind. The whole rectangle
// takes clicks; only the selection changes its look.
class DeviceRow : public QWidget {
    Q_OBJECT

public:
    DeviceRow(const ConnectedDevice &device, bool isSelected, QWidget *parent = nullptr);

    const ConnectedDevice &device() const { return m_device; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool isSelected);

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void applyColours();

    ConnectedDevice m_device;
    bool m_isSelected;
    bool m_pressed = false;
    SymbolImage *m_symbol;
    QLabel *m_name;
    QLabel *m_caption;
};
