/*
 * Shows, for one selected device, either a connect prompt or, when the manager's connected device
 * has the same id, a media browser over a library and transfer engine that live as long as this
 * view. updateContent swaps between the two whenever the manager reports a device change or
 * setDevice is called, deleting the widget that leaves and building the one that comes. Session
 * failures reported while the library is still loading are kept per device id and handed to each
 * new browser for that device. They are cleared once loading ends or a new attempt starts.
 * ConnectButton is the prompt's action, which sizes and paints its symbol and caption itself.
 */
#include "browser/DeviceDetailView.h"

#include "browser/BrowserState.h"
#include "browser/MediaBrowserView.h"

#include "app/Capsule.h"
#include "app/DeviceSidebar.h"
#include "app/Symbols.h"
#include "app/SymbolImage.h"
#include "app/Theme.h"

#include "core/Attachment.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/Text.h"
#include "core/TransferEngine.h"

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {
// Inset on each side of the connect button, left of the symbol and right of the caption.
constexpr int kButtonPadding = 40;
// Least height of the connect button; it grows only if the font or the symbol is taller.
constexpr int kButtonHeight = 52;
constexpr int kButtonSpacing = 8;
constexpr int kLinkSize = 15;

// The manager records a failed session as this fixed prefix and the
// device's reason; the window says the reason in its own language.
QString failureReason(const QString &lastError)
{
    // Only an exact leading match is stripped; for example, "Verbindung fehlgeschlagen: timeout"
    // yields "timeout", and any other text is returned whole.
    static const QString recordedPrefix = QStringLiteral("Verbindung fehlgeschlagen: ");
    return lastError.startsWith(recordedPrefix) ? lastError.mid(recordedPrefix.size()) : lastError;
}
} // namespace

// ---------------------------------------------------------------- ConnectButton

ConnectButton::ConnectButton(QWidget *parent) : QAbstractButton(parent)
{
    setText(localized("Connect"));
    setFont(Theme::headlineFont());
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ConnectButton::sizeHint() const
{
    const QFontMetricsF metrics(Theme::headlineFont());
    const QSizeF link = Symbols::size(u"link", kLinkSize, QFont::Bold);
    // Insets, symbol, gap and caption in a row; say a 16-wide symbol and a 70-wide caption give 80
    // + 16 + 8 + 70 = 174.
    const qreal width = 2 * kButtonPadding + link.width() + kButtonSpacing + metrics.horizontalAdvance(text());
    // Fractional widths and heights are rounded up so the caption is never clipped.
    return {qCeil(width), qMax(kButtonHeight, qCeil(qMax(metrics.height(), link.height())))};
}

void ConnectButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    const QRectF frame = rect();
    painter.fillPath(Capsule::path(frame), Theme::ink());
    const QFontMetricsF metrics(Theme::headlineFont());
    const qreal linkWidth = Symbols::size(u"link", kLinkSize, QFont::Bold).width();
    // Content is laid out from the left; it looks centred only because the fixed size policy gives
    // the button exactly its hinted width.
    qreal x = frame.left() + kButtonPadding;
    Symbols::paint(painter, QRectF(x, 0, linkWidth, frame.height()), u"link", kLinkSize, Qt::white, QFont::Bold);
    x += linkWidth + kButtonSpacing;
    painter.setFont(Theme::headlineFont());
    painter.setPen(Qt::white);
    painter.drawText(QRectF(x, 0, frame.right() - x, frame.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

// ---------------------------------------------------------------- DeviceDetailView

DeviceDetailView::DeviceDetailView(std::shared_ptr<DeviceManager> manager, const ConnectedDevice &device,
                                   QWidget *parent)
    : DeviceDetail(parent)
    , m_manager(std::move(manager))
    , m_device(device)
    , m_library(MediaLibrary::create())
    , m_transfer(TransferEngine::create())
{
    Theme::fillBackground(this, Theme::canvas());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // Both signals funnel into updateContent, which decides anew between prompt and browser.
    connect(m_manager.get(), &DeviceManager::connectedDeviceChanged, this, &DeviceDetailView::updateContent);
    connect(m_manager.get(), &DeviceManager::devicesChanged, this, &DeviceDetailView::updateContent);
    // A session that fails leaves the library loading for good; the browser
    // then shows why. Kept per device, so that selecting it again still does,
    // until a catalogue does arrive.
    connect(m_manager.get(), &DeviceManager::lastErrorChanged, this, [this] {
        // Nothing is shown without a browser, and nothing happens when the error was cleared.
        if (!m_browser || !m_manager->lastError())
            return;
        // Once the files are listed, what the device reports stands beside them.
        if (!m_library->isLoading()) {
            // After loading has ended the reason is only shown as a notice and is not recorded as
            // a session failure.
            m_browser->setDeviceNotice(failureReason(*m_manager->lastError()));
            return;
        }
        const QString reason = failureReason(*m_manager->lastError());
        // Recorded under the device id so that a browser built later for this device starts with
        // it.
        m_sessionFailures.insert(m_device.id, reason);
        m_browser->setSessionFailure(reason);
    });
    connect(m_library.get(), &MediaLibrary::isLoadingChanged, this, [this] {
        // The end of loading drops this device's failure and clears the browser's failure state.
        if (m_browser && !m_library->isLoading()) {
            m_sessionFailures.remove(m_device.id);
            m_browser->setSessionFailure(std::nullopt);
        }
    });
    updateContent();
}

DeviceDetailView::~DeviceDetailView() = default;

void DeviceDetailView::setDevice(const ConnectedDevice &device)
{
    // The new device replaces the old one whole; updateContent then decides by its id.
    m_device = device;
    updateContent();
}

bool DeviceDetailView::isConnected() const
{
    const std::optional<ConnectedDevice> &connected = m_manager->connectedDevice();
    // Compared by id alone, so a device whose other fields change still counts as the same one.
    return connected && connected->id == m_device.id;
}

void DeviceDetailView::attachCamera()
{
    ::attachCamera(*m_manager, m_device.id, m_library, m_transfer);
}

void DeviceDetailView::connectAgain()
{
    // The loading view returns until the new attempt fails or the catalogue
    // arrives. Asking for the session hands the camera to the manager, so
    // the library is bound again, as when the browser came into view.
    m_sessionFailures.remove(m_device.id);
    if (m_browser)
        m_browser->setSessionFailure(std::nullopt);
    m_manager->connect(m_device);
    // Without a browser there is nothing to rebind now; updateContent binds the camera when it
    // builds one.
    if (m_browser)
        attachCamera();
}

QWidget *DeviceDetailView::buildPrompt()
{
    auto *prompt = new QWidget(this);
    auto *column = new QVBoxLayout(prompt);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(24);
    column->addStretch(1);

    // Named from the device kind here, and renamed in updateContent whenever the prompt is
    // refreshed.
    m_promptSymbol = new SymbolImage(deviceSymbolName(m_device.kind), 88, QFont::Light, Theme::ink(), prompt);
    auto *symbolBox = new QWidget(prompt);
    auto *symbolLayout = new QVBoxLayout(symbolBox);
    symbolLayout->setContentsMargins(0, 0, 0, 8);
    symbolLayout->addWidget(m_promptSymbol, 0, Qt::AlignHCenter);
    column->addWidget(symbolBox, 0, Qt::AlignHCenter);

    m_promptName = Theme::textLabel(QString(), Theme::displayFont(), Theme::ink(), prompt);
    m_promptName->setWordWrap(true);
    m_promptName->setAlignment(Qt::AlignCenter);
    column->addWidget(m_promptName);

    QLabel *hint =
        Theme::textLabel(localized("Press \"Connect\" to access photos and videos."), Theme::bodyFont(), Theme::muted(), prompt);
    hint->setWordWrap(true);
    // The whole column's width with centred lines: a wrapped label placed at
    // its own narrower hint width would get the height of one line.
    hint->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(hint);

    auto *buttonBox = new QWidget(prompt);
    auto *buttonLayout = new QVBoxLayout(buttonBox);
    buttonLayout->setContentsMargins(0, 16, 0, 0);
    m_connect = new ConnectButton(buttonBox);
    buttonLayout->addWidget(m_connect, 0, Qt::AlignHCenter);
    column->addWidget(buttonBox, 0, Qt::AlignHCenter);
    // Never disabled: a failed attempt can be repeated at once.
    connect(m_connect, &QAbstractButton::clicked, this, [this] { m_manager->connect(m_device); });

    column->addStretch(1);
    return prompt;
}

void DeviceDetailView::updateContent()
{
    setWindowTitle(m_device.name);
    if (isConnected()) {
        // deleteLater keeps the prompt alive until control returns to the event loop, so a handler
        // still running inside it is not cut off; the pointers are cleared at once so later calls
        // see no prompt.
        if (m_prompt) {
            m_prompt->hide();
            m_prompt->deleteLater();
            m_prompt = nullptr;
            m_promptSymbol = nullptr;
            m_promptName = nullptr;
            m_connect = nullptr;
        }
        if (!m_browser) {
            // The browser comes into view: a new one, bound afresh.
            m_browser = new MediaBrowserView(m_library, m_transfer, this);
            // A failure recorded while an earlier browser for this device was shown is handed on,
            // so the new one starts in that state.
            if (const auto failure = m_sessionFailures.constFind(m_device.id); failure != m_sessionFailures.cend())
                m_browser->setSessionFailure(*failure);
            connect(m_browser, &MediaBrowserView::connectAgainRequested, this, &DeviceDetailView::connectAgain);
            layout()->addWidget(m_browser);
            // Every new browser binds the library and transfer engine to the camera again.
            attachCamera();
            m_browser->state().appear();
            m_browser->show();
        }
        return;
    }

    // Disconnected: only the browser goes; the library, transfer engine and recorded failures stay
    // with the view.
    if (m_browser) {
        m_browser->hide();
        m_browser->deleteLater();
        m_browser = nullptr;
    }
    if (!m_prompt) {
        m_prompt = buildPrompt();
        layout()->addWidget(m_prompt);
        m_prompt->show();
    }
    // Refreshed on every call, since setDevice may change the kind or the name while the prompt
    // stays.
    m_promptSymbol->setName(deviceSymbolName(m_device.kind));
    m_promptName->setText(m_device.name);
}

DeviceDetail *DeviceDetailView::create(std::shared_ptr<DeviceManager> manager, const ConnectedDevice &device,
                                       QWidget *parent)
{
    // Matches the window's factory signature, so the window can build this view without naming its
    // class.
    return new DeviceDetailView(std::move(manager), device, parent);
}
