#pragma once

#include <QWidget>

class BrowserState;
class MenuCapsule;
class PillButton;
class QLabel;

// The strip below the grid: the top-N menu, "Select all", "Deselect all",
// the selection summary and "Transfer".
class BottomBar : public QWidget {
    Q_OBJECT

public:
    explicit BottomBar(BrowserState &state, QWidget *parent = nullptr);

    MenuCapsule *topMenu() const { return m_topMenu; }
    PillButton *selectAllButton() const { return m_selectAll; }
    PillButton *deselectAllButton() const { return m_deselectAll; }
    QLabel *summaryLabel() const { return m_summary; }
    // The summary as a whole; the label shortens it when the bar is narrow.
    const QString &summaryText() const { return m_summaryText; }
    PillButton *transferButton() const { return m_transfer; }

    void refresh();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showSummary();

    BrowserState &m_state;
    MenuCapsule *m_topMenu;
    PillButton *m_selectAll;
    PillButton *m_deselectAll;
    QLabel *m_summary;
    QString m_summaryText;
    PillButton *m_transfer;
};
