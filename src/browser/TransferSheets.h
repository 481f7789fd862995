#pragma once

#include <QObject>
#include <QPointer>

class BrowserState;
class TransferOptionsSheet;
class TransferProgressSheet;

// Shows a browser's two transfer sheets while its flags ask for them: the
// options sheet while showOptions holds, the progress sheet while
// showProgress holds. A sheet closed by its own means (Cancel, Escape)
// sets its flag back; a flag set back closes its sheet.
class TransferSheets : public QObject {
    Q_OBJECT

public:
    // The sheets are window-modal over host and owned by it.
    TransferSheets(BrowserState &state, QWidget *host);

    TransferOptionsSheet *optionsSheet() const;
    TransferProgressSheet *progressSheet() const;

private:
    void followOptions();
    void followProgress();

    BrowserState &m_state;
    QWidget *m_host;
    QPointer<TransferOptionsSheet> m_options;
    QPointer<TransferProgressSheet> m_progress;
};
