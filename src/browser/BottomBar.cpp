#include "browser/BottomBar.h"

#include "browser/BrowserState.h"
#include "browser/MenuCapsule.h"

#include "app/PillButton.h"
#include "app/Theme.h"

#include "core/Text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>

BottomBar::BottomBar(BrowserState &state, QWidget *parent)
    : QWidget(parent), m_state(state)
{
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);

    m_topMenu = new MenuCapsule(QStringLiteral("list.number"), localized("Select top N"), {24, 40, 12, 10}, this);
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

    // A narrow bar shortens the summary first, the buttons' captions last.
    m_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_summary->setMinimumWidth(0);
    m_summary->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(m_topMenu);
    line->addWidget(m_selectAll);
    line->addWidget(m_deselectAll);
    line->addStretch(0);
    line->addWidget(m_summary, 1);
    line->addWidget(m_transfer);
    refresh();
}

void BottomBar::refresh()
{
    const bool anySelected = !m_state.selectedIDs().isEmpty();
    m_deselectAll->setEnabled(anySelected);
    m_transfer->setEnabled(anySelected);
    m_summaryText = m_state.selectionSummary();
    showSummary();
}

void BottomBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    showSummary();
}

void BottomBar::showSummary()
{
    // The buttons keep their size; a bar too narrow for the whole summary
    // shows its beginning.
    m_summary->setText(m_summary->fontMetrics().elidedText(m_summaryText, Qt::ElideRight, m_summary->width()));
}
