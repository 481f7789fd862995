#pragma once

#include "app/DeviceDetail.h"

#include <QAbstractButton>
#include <QHash>

#include <memory>

class DeviceManager;
class MediaBrowserView;
class MediaLibrary;
class QLabel;
class SymbolImage;
class TransferEngine;

// The prompt's one action: "Connect" with a link symbol, white on an ink
// capsule.
class ConnectButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit ConnectButton(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The detail column for a selected device: the connect prompt, or, for the
// connected device, its media browser. It owns the column's catalogue and
// transfer engine for as long as it stays in the column, and binds both to
// the device's camera every time the browser comes into view.
class DeviceDetailView : public DeviceDetail {
    Q_OBJECT

public:
    DeviceDetailView(std::shared_ptr<DeviceManager> manager, const ConnectedDevice &device, QWidget *parent = nullptr);
    ~DeviceDetailView() override;

    // The window's detail factory (a DeviceDetailFactory).
    static DeviceDetail *create(std::shared_ptr<DeviceManager> manager, const ConnectedDevice &device,
                                QWidget *parent);

    const ConnectedDevice &device() const override { return m_device; }
    void setDevice(const ConnectedDevice &device) override;

    bool isConnected() const;
    void attachCamera();
    // Asks for the device's session again after it failed.
    void connectAgain();

    const std::shared_ptr<MediaLibrary> &library() const { return m_library; }
    const std::shared_ptr<TransferEngine> &transfer() const { return m_transfer; }
    // The content shown: exactly one of the two.
    QWidget *connectPrompt() const { return m_prompt; }
    MediaBrowserView *browser() const { return m_browser; }
    ConnectButton *connectButton() const { return m_connect; }

private:
    QWidget *buildPrompt();
    void updateContent();

    std::shared_ptr<DeviceManager> m_manager;
    ConnectedDevice m_device;
    std::shared_ptr<MediaLibrary> m_library;
    std::shared_ptr<TransferEngine> m_transfer;
    QWidget *m_prompt = nullptr;
    SymbolImage *m_promptSymbol = nullptr;
    QLabel *m_promptName = nullptr;
    ConnectButton *m_connect = nullptr;
    MediaBrowserView *m_browser = nullptr;
    // The reason of the last session failure of each device whose browser
    // was shown.
    QHash<QString, QString> m_sessionFailures;
};
