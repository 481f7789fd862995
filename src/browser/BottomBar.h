#pragma once

#include <QWidget>

class BrowserState;
class MenuCapsule;
class PillButton;
class QBoxLayout;
class QLabel;

// The strip below the grid: the top-N menu, "Select all", "Deselect all",
// the selection summary and "Transfer". The buttons keep their whole
// captions; where the line has no room for the whole summary, the summary
// stands on a line of its own above them.
class BottomBar : public QWidget {
    Q_OBJECT

public:
    explicit BottomBar(BrowserState &state, QWidget *parent = nullptr);

    MenuCapsule *topMenu() const { return m_topMenu; }
    PillButton *selectAllButton() const { return m_selectAll; }
    PillButton *deselectAllButton() const { return m_deselectAll; }
    QLabel *summaryLabel() const { return m_summary; }
    const QString &summaryText() const { return m_summaryText; }
    // Whether the summary stands in the line of buttons.
    bool summaryInLine() const { return m_summaryInLine; }
    PillButton *transferButton() const { return m_transfer; }

    void refresh();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // The width the bar needs for the buttons and the whole summary on one line.
    int oneLineWidth() const;
    void placeSummary();

    BrowserState &m_state;
    MenuCapsule *m_topMenu;
    PillButton *m_selectAll;
    PillButton *m_deselectAll;
    QLabel *m_summary;
    QString m_summaryText;
    QBoxLayout *m_line;
    QBoxLayout *m_above;
    bool m_summaryInLine = true;
    PillButton *m_transfer;
};
