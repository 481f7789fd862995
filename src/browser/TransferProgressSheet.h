#pragma once

#include "browser/Sheet.h"

#include <functional>
#include <memory>
#include <optional>

class JobList;
class PillButton;
class QLayout;
class QLabel;
class ThickBar;
class TransferEngine;

// The sheet that follows a transfer run: run state, files finished, bytes
// saved, the device warning and one card per file. It only reads the
// engine. Its one button, "Done" once the run has ended, runs onClose; the
// owner closes the sheet there. Nothing else closes it.
class TransferProgressSheet : public Sheet {
    Q_OBJECT

public:
    TransferProgressSheet(std::shared_ptr<TransferEngine> transfer, std::function<void()> onClose,
                          QWidget *parent = nullptr);

    const std::shared_ptr<TransferEngine> &transfer() const { return m_transfer; }

    // The engine's progress in whole percent, cut toward zero.
    static int percentage(const TransferEngine &transfer);

    // What the sheet shows.
    QString runSymbol() const { return m_runSymbol; }
    QString titleText() const;
    QString countText() const;
    QString byteText() const;
    QString percentText() const;
    std::optional<QString> warningText() const;
    ThickBar *overallBar() const { return m_overallBar; }
    JobList *jobList() const { return m_jobList; }
    PillButton *closeButton() const { return m_closeButton; }
    QWidget *warningBanner() const { return m_banner; }

    // Escape and the window's close button do nothing: the run is followed
    // to its end and the sheet is left through its button only.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    class RunSymbol;

    QLayout *buildHeader();
    QWidget *buildWarningBanner();
    QLayout *buildProgress();
    QLayout *buildButtons();

    // Engine changes are gathered into one refresh per pass of the event
    // loop, so the sheet reads the engine and its jobs once they have all
    // been written (a saved file publishes its bytes before its state).
    void scheduleRefresh();
    void refresh();
    // The jobs that are done or deleted from the device.
    int finishedCount();

    std::shared_ptr<TransferEngine> m_transfer;
    std::function<void()> m_onClose;
    bool m_refreshPending = false;
    bool m_jobsChanged = true;
    // Jobs run one after another in list order, and once saved or failed a
    // job never changes whether it counts: the count goes on from the last
    // such job instead of walking every job on each refresh (for 100,000
    // files, a walk of them all per file).
    qsizetype m_ended = 0;
    int m_finishedOfEnded = 0;
    QString m_runSymbol;

    RunSymbol *m_runSymbolView;
    QLabel *m_title;
    QLabel *m_count;
    QWidget *m_banner;
    QLabel *m_warning;
    QLabel *m_bytes;
    QLabel *m_percent;
    ThickBar *m_overallBar;
    JobList *m_jobList;
    PillButton *m_closeButton;
};
