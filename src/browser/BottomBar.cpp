/*
 * Lays out the strip under the grid in two rows. The upper row is empty until the summary moves
 * into it. The lower row holds the top-N menu, the select and deselect buttons, the summary and
 * Transfer. Each control calls a BrowserState command; refresh reads the selection back, enables
 * Deselect and Transfer, and resets the summary text. After every refresh and resize, placeSummary
 * compares the bar's width with oneLineWidth and moves the label between the rows only when that
 * choice flips.
 */
#include "browser/BottomBar.h"

#include "browser/BrowserState.h"
#include "browser/MenuCapsule.h"

#include "app/PillButton.h"
#include "app/Theme.h"

#include "core/Text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>

namespace {
constexpr int kSpacing = 8;
} // namespace

BottomBar::BottomBar(BrowserState &state, QWidget *parent)
    : QWidget(parent), m_state(state)
{
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(kSpacing);
    m_above = new QHBoxLayout;
    m_above->setContentsMargins(0, 0, 0, 0);
    m_line = new QHBoxLayout;
    m_line->setContentsMargins(0, 0, 0, 0);
    m_line->setSpacing(kSpacing);
    rows->addLayout(m_above);
    rows->addLayout(m_line);

    m_topMenu = new MenuCapsule(QStringLiteral("list.number"), localized("Select top N"), {24, 40, 12, 10}, this);
    // One action per count, with n captured by value, so each entry calls selectTop with its own
    // number.
    for (qint64 n : BrowserState::topSelectionCounts()) {
        QAction *action = m_topMenu->menu()->addAction(QCoreApplication::translate("Zelk", "Top %1").arg(n));
        connect(action, &QAction::triggered, this, [this, n] { m_state.selectTop(n); });
    }
    m_selectAll = new PillButton(localized("Select all"), std::nullopt, PillButton::Style::outlined, true,
                                 [this] { m_state.selectAll(); }, this);
    m_deselectAll = new PillButton(localized("Deselect all"), std::nullopt, PillButton::Style::outlined, false,
                                   [this] { m_state.deselectAll(); }, this);
    m_summary = Theme::textLabel(QString(), Theme::bodyFont(), Theme::muted(), this);
    m_transfer = new PillButton(localized("Transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled, false,
                                [this] { m_state.setShowOptions(true); }, this);

    // The buttons are never squeezed: the bar's least width is theirs, and
    // the browser keeps the sidebar from taking it.
    for (PillButton *button : {m_selectAll, m_deselectAll, m_transfer})
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The Ignored policy and zero minimum let the label shrink to nothing, so its text never sets
    // the bar's width; placeSummary measures the text itself.
    m_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_summary->setMinimumWidth(0);
    m_summary->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_line->addWidget(m_topMenu);
    m_line->addWidget(m_selectAll);
    m_line->addWidget(m_deselectAll);
    m_line->addStretch(0);
    m_line->addWidget(m_summary, 1);
    m_line->addWidget(m_transfer);
    refresh();
}

void BottomBar::refresh()
{
    const bool anySelected = !m_state.selectedIDs().isEmpty();
    m_deselectAll->setEnabled(anySelected);
    m_transfer->setEnabled(anySelected);
    m_summaryText = m_state.selectionSummary();
    m_summary->setText(m_summaryText);
    placeSummary();
}

void BottomBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeSummary();
}

int BottomBar::oneLineWidth() const
{
    // The summary is measured from its text, because under the Ignored policy the label's hint
    // says nothing. Example: a 150 px summary and four controls of 100 px give 150 + 4 × 108 =
    // 582, so a bar 581 wide moves the summary above.
    int width = m_summary->fontMetrics().horizontalAdvance(m_summaryText);
    for (QWidget *control : std::initializer_list<QWidget *>{m_topMenu, m_selectAll, m_deselectAll, m_transfer})
        width += control->sizeHint().width() + kSpacing;
    return width;
}

void BottomBar::placeSummary()
{
    // The choice depends on the width alone, so moving the summary, which
    // changes only the bar's height, never undoes itself.
    const bool inLine = width() >= oneLineWidth();
    // Only a change of choice moves the label, so an ordinary resize triggers no relayout.
    if (inLine == m_summaryInLine)
        return;
    m_summaryInLine = inLine;
    if (inLine) {
        m_above->removeWidget(m_summary);
        // Put back just before Transfer with stretch 1, the same place and weight the constructor
        // gave it.
        m_line->insertWidget(m_line->indexOf(m_transfer), m_summary, 1);
    } else {
        m_line->removeWidget(m_summary);
        m_above->addWidget(m_summary, 1);
    }
}
