#pragma once

#include <QWidget>

#include <memory>
#include <optional>

class BottomBar;
class BrowserGridSource;
class BrowserState;
class FilterBar;
class MediaGrid;
class MediaLibrary;
class PillButton;
class QLabel;
class QStackedWidget;
class SymbolImage;
class TransferEngine;

// The connected device's browser: the filter bar, the main area (the loading
// view while the catalogue is read, then the files or the no-match text) and
// the bottom bar. It owns the browser's state, which starts from its
// defaults with every new browser.
class MediaBrowserView : public QWidget {
    Q_OBJECT

public:
    MediaBrowserView(std::shared_ptr<MediaLibrary> library, std::shared_ptr<TransferEngine> transfer,
                     QWidget *parent = nullptr);
    ~MediaBrowserView() override;

    BrowserState &state() const { return *m_state; }
    FilterBar *filterBar() const { return m_filterBar; }
    BottomBar *bottomBar() const { return m_bottomBar; }

    // The main area's pages; exactly one is current.
    QWidget *currentMainArea() const;
    QWidget *loadingView() const { return m_loadingView; }
    QLabel *loadingCountLabel() const { return m_loadingCount; }
    QWidget *unlockHint() const { return m_unlockHint; }
    QLabel *unlockHintLabel() const { return m_unlockText; }
    QWidget *listArea() const { return m_listArea; }
    MediaGrid *grid() const { return m_grid; }
    QLabel *noMatchLabel() const { return m_noMatch; }
    QWidget *failureView() const { return m_failureView; }
    QLabel *failureTitleLabel() const { return m_failureTitle; }
    // The reason, as the device layer gave it.
    QLabel *failureLabel() const { return m_failureText; }
    PillButton *connectAgainButton() const { return m_connectAgain; }

    QString loadingCountText() const;

    // The device's session could not be opened: while the library still
    // waits for a catalogue that will not come, the failure and its reason
    // stand where the loading view would.
    void setSessionFailure(std::optional<QString> reason);
    const std::optional<QString> &sessionFailure() const { return m_sessionFailure; }
    // What the device reported about its files once they were listed (such
    // as files it holds but could not list): a line under the filter bar.
    void setDeviceNotice(std::optional<QString> text);
    QLabel *deviceNoticeLabel() const { return m_notice; }

Q_SIGNALS:
    // "Connect again" was clicked in the failure view.
    void connectAgainRequested();

private:
    QWidget *buildLoadingView();
    QWidget *buildFailureView();
    void refresh();

    BrowserState *m_state;
    FilterBar *m_filterBar;
    BottomBar *m_bottomBar;
    QLabel *m_notice;
    QStackedWidget *m_mainArea;
    QWidget *m_loadingView;
    QLabel *m_loadingCount;
    QWidget *m_unlockHint;
    SymbolImage *m_unlockSymbol;
    QLabel *m_unlockText;
    std::unique_ptr<BrowserGridSource> m_gridSource;
    MediaGrid *m_grid;
    QWidget *m_listArea;
    QLabel *m_noMatch;
    QWidget *m_failureView;
    QLabel *m_failureTitle;
    QLabel *m_failureText;
    PillButton *m_connectAgain;
    std::optional<QString> m_sessionFailure;
};
