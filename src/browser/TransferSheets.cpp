/*
 * Opens and closes the options and progress sheets to match BrowserState's showOptions and
 * showProgress flags. Each flag's signal runs its follow method, which creates a sheet when the
 * flag is set and none is open, or closes the open one when the flag has been cleared. The options
 * sheet also reports its own closing back by clearing its flag.
 */
#include "browser/TransferSheets.h"

#include "browser/BrowserState.h"
#include "browser/TransferOptionsSheet.h"
#include "browser/TransferProgressSheet.h"

namespace {

// Sheets are closed from their own button handlers, so they are deleted
// on a later turn.
void close(QDialog *sheet)
{
    sheet->hide();
    sheet->deleteLater();
}

} // namespace

TransferSheets::TransferSheets(BrowserState &state, QWidget *host) : QObject(host), m_state(state), m_host(host)
{
    connect(&m_state, &BrowserState::showOptionsChanged, this, &TransferSheets::followOptions);
    connect(&m_state, &BrowserState::showProgressChanged, this, &TransferSheets::followProgress);
    // The open options sheet counts what is selected now.
    connect(&m_state, &BrowserState::updated, this, [this] {
        if (m_options)
            m_options->setSelection(m_state.selectedIDs().size(), m_state.selectedTotalBytes());
    });
    // Matches the flags' starting values, in case a sheet is already asked for.
    followOptions();
    followProgress();
}

TransferOptionsSheet *TransferSheets::optionsSheet() const
{
    return m_options;
}

TransferProgressSheet *TransferSheets::progressSheet() const
{
    return m_progress;
}

void TransferSheets::followOptions()
{
    if (m_state.showOptions() && !m_options) {
        BrowserState *state = &m_state;
        // The callback captures the state, not this, and starts the transfer with the chosen
        // options.
        auto *sheet = new TransferOptionsSheet(
            m_state.selectedIDs().size(), m_state.selectedTotalBytes(),
            [state](const TransferOptions &options) { state->beginTransfer(options); }, m_host);
        m_options = sheet;
        // Ignores a sheet that is no longer current; m_options is cleared before the sheet is
        // closed and the flag reset, so the followOptions that setShowOptions(false) may trigger
        // finds nothing left to close.
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (sheet != m_options)
                return;
            m_options = nullptr;
            close(sheet);
            if (m_state.showOptions())
                m_state.setShowOptions(false);
        });
        sheet->open();
    } else if (!m_state.showOptions() && m_options) {
        TransferOptionsSheet *sheet = m_options;
        m_options = nullptr;
        close(sheet);
    }
}

void TransferSheets::followProgress()
{
    // Unlike the options sheet, no finished handler is attached: the progress sheet is left only
    // through onClose, and closing it follows the showProgress flag.
    if (m_state.showProgress() && !m_progress) {
        BrowserState *state = &m_state;
        m_progress = new TransferProgressSheet(m_state.transfer(), [state] { state->dismissProgress(); }, m_host);
        m_progress->open();
    } else if (!m_state.showProgress() && m_progress) {
        TransferProgressSheet *sheet = m_progress;
        m_progress = nullptr;
        close(sheet);
    }
}
