/*
 * Builds the browser view: a filter bar and device notice on top, a stacked main area in the
 * middle, and a bottom bar. The main area has four pages: the loading view, the grid, a no-match
 * label and a failure view. refresh picks the page from the library's loading state, any session
 * failure and whether the filtered list is empty, then refreshes both bars. refresh runs once at
 * construction and again on every BrowserState::updated, and setSessionFailure calls it when the
 * failure text changes. The destructor deletes the grid first, because the grid holds references
 * to the state and the grid source.
 */
#include "browser/MediaBrowserView.h"

#include "browser/BottomBar.h"
#include "browser/BrowserGridSource.h"
#include "browser/BrowserState.h"
#include "browser/FilterBar.h"
#include "browser/MediaGrid.h"
#include "browser/TransferSheets.h"

#include "app/PillButton.h"
#include "app/Spinner.h"
#include "app/SymbolImage.h"
#include "app/Theme.h"

#include "core/MediaLibrary.h"
#include "core/Text.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// The width cap shared by the unlock hint row and the failure view's column.
constexpr int kUnlockHintMaxWidth = 420;

// A one-pixel hairline that separates the top bar, the main area and the bottom bar.
QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(1);
    Theme::fillBackground(line, Theme::hairline());
    return line;
}

// A column whose content is at most maxWidth wide and centred: the side
// margins grow with the view. Its wrapped texts span the content's whole
// width, so the layout gives each the height it needs at that width.
class CentredColumn : public QWidget {
public:
    CentredColumn(int maxWidth, int margin, QWidget *parent) : QWidget(parent), m_maxWidth(maxWidth), m_margin(margin)
    {
        m_column = new QVBoxLayout(this);
        m_column->setContentsMargins(margin, margin, margin, margin);
    }

    QVBoxLayout *column() const { return m_column; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // Example: at 1000 px wide with a 420 cap and a 40 margin, each side gets (1000 − 420 + 1)
        // / 2 = 290, leaving 420 for content. At 450 px, (31) / 2 = 15 is below 40, so the margins
        // stay 40 and the content shrinks to 370. The +1 rounds odd differences up, so the content
        // never exceeds the cap.
        const int side = qMax(m_margin, (width() - m_maxWidth + 1) / 2);
        m_column->setContentsMargins(side, m_margin, side, m_margin);
        // The margins are set before the base handler runs, so the layout uses the new margins for
        // this resize.
        QWidget::resizeEvent(event);
    }

private:
    const int m_maxWidth;
    const int m_margin;
    QVBoxLayout *m_column;
};

} // namespace

// The grid source is built before the grid, which takes it by reference, and is connected to the
// grid only once the grid exists. refresh at the end selects the first page from the current
// state.
MediaBrowserView::MediaBrowserView(std::shared_ptr<MediaLibrary> library, std::shared_ptr<TransferEngine> transfer,
                                   QWidget *parent)
    : QWidget(parent), m_state(new BrowserState(std::move(library), std::move(transfer), this))
{
    Theme::fillBackground(this, Theme::canvas());
    auto *body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    auto *top = new QWidget(this);
    auto *topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(24, 16, 24, 16);
    m_filterBar = new FilterBar(*m_state, top);
    topLayout->addWidget(m_filterBar);
    m_notice = Theme::textLabel(QString(), Theme::captionFont(), Theme::muted(), top);
    m_notice->setWordWrap(true);
    m_notice->hide();
    topLayout->addWidget(m_notice);
    body->addWidget(top);
    body->addWidget(divider(this));

    m_mainArea = new QStackedWidget(this);
    m_loadingView = buildLoadingView();
    m_mainArea->addWidget(m_loadingView);
    m_gridSource = std::make_unique<BrowserGridSource>(*m_state);
    m_grid = new MediaGrid(*m_gridSource, m_mainArea);
    m_gridSource->connect(m_grid);
    m_listArea = m_grid;
    m_mainArea->addWidget(m_listArea);
    m_noMatch = Theme::textLabel(localized("No files match the current filter."), Theme::bodyFont(), Theme::muted(), m_mainArea);
    m_noMatch->setAlignment(Qt::AlignCenter);
    m_mainArea->addWidget(m_noMatch);
    m_failureView = buildFailureView();
    m_mainArea->addWidget(m_failureView);
    body->addWidget(m_mainArea, 1);

    body->addWidget(divider(this));
    auto *bottom = new QWidget(this);
    auto *bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(24, 16, 24, 16);
    m_bottomBar = new BottomBar(*m_state, bottom);
    bottomLayout->addWidget(m_bottomBar);
    body->addWidget(bottom);

    connect(m_state, &BrowserState::updated, this, &MediaBrowserView::refresh);
    // The sheets are parented to this view and no pointer is kept, so they live and die with the
    // view.
    new TransferSheets(*m_state, this);
    refresh();
}

// m_gridSource is a member and is destroyed as this body ends, before the QWidget base deletes the
// remaining children. Deleting the grid here keeps it from outliving its source.
MediaBrowserView::~MediaBrowserView()
{
    // The grid goes first: it works on the state and its source.
    delete m_grid;
}

// Two equal stretches above and below centre the spinner, the count, the indexing note and the
// unlock hint vertically.
QWidget *MediaBrowserView::buildLoadingView()
{
    auto *view = new QWidget(m_mainArea);
    auto *column = new QVBoxLayout(view);
    column->setSpacing(16);
    column->addStretch(1);
    auto *spinner = new Spinner(view, Spinner::Size::regular);
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    m_loadingCount = Theme::textLabel(QString(), Theme::labelFont(), Theme::ink(), view);
    column->addWidget(m_loadingCount, 0, Qt::AlignHCenter);
    column->addWidget(Theme::textLabel(localized("Once iOS has indexed the full library, the list is ready."), Theme::captionFont(),
                            Theme::muted(), view),
                      0, Qt::AlignHCenter);

    m_unlockHint = new QWidget(view);
    auto *hint = new QHBoxLayout(m_unlockHint);
    hint->setContentsMargins(24, 8, 24, 0);
    hint->setSpacing(6);
    m_unlockSymbol = new SymbolImage(QStringLiteral("lock.open"), 12, QFont::DemiBold, Theme::muted(), m_unlockHint);
    m_unlockText = Theme::textLabel(localized("Please make sure your iPhone is unlocked. iOS only allows photo access when the "
                                   "device is unlocked."),
                         Theme::captionFont(), Theme::muted(), m_unlockHint);
    m_unlockText->setWordWrap(true);
    m_unlockText->setAlignment(Qt::AlignCenter);
    // At most 420 wide: the text wraps in what that leaves it and is only as
    // wide as its longest line, so the symbol stands right beside the text
    // while the row is centred. The detail column is never narrower than
    // the row.
    const int textRoom = kUnlockHintMaxWidth - 48 - 6 - m_unlockSymbol->sizeHint().width();
    const QRect wrapped = m_unlockText->fontMetrics().boundingRect(QRect(0, 0, textRoom, QWIDGETSIZE_MAX),
                                                                   Qt::TextWordWrap | Qt::AlignCenter,
                                                                   m_unlockText->text());
    // The text is one pixel wider than its measured wrapped width, but never wider than textRoom.
    const int textWidth = qMin(textRoom, wrapped.width() + 1);
    // A fixed size keeps the layout from stretching the label, and its height comes from the same
    // width it is wrapped at.
    m_unlockText->setFixedSize(textWidth, m_unlockText->heightForWidth(textWidth));
    hint->addWidget(m_unlockSymbol, 0, Qt::AlignVCenter);
    hint->addWidget(m_unlockText, 0, Qt::AlignVCenter);
    column->addWidget(m_unlockHint, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return view;
}

// The failure view is a CentredColumn capped at the hint width with 40 px margins, so its wrapped
// title and text never exceed 420 px. The button emits connectAgainRequested when clicked.
QWidget *MediaBrowserView::buildFailureView()
{
    auto *view = new CentredColumn(kUnlockHintMaxWidth, 40, m_mainArea);
    QVBoxLayout *column = view->column();
    column->setSpacing(16);
    column->addStretch(1);
    column->addWidget(new SymbolImage(QStringLiteral("exclamationmark.triangle.fill"), 28, QFont::Normal,
                                      Theme::accent(), view),
                      0, Qt::AlignHCenter);
    m_failureTitle = Theme::textLabel(localized("Connection failed"), Theme::headlineFont(), Theme::ink(),
                                      view);
    m_failureTitle->setWordWrap(true);
    m_failureTitle->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(m_failureTitle);
    m_failureText = Theme::textLabel(QString(), Theme::bodyFont(), Theme::muted(), view);
    m_failureText->setWordWrap(true);
    m_failureText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(m_failureText);
    auto *buttonBox = new QWidget(view);
    auto *buttonLayout = new QVBoxLayout(buttonBox);
    buttonLayout->setContentsMargins(0, 8, 0, 0);
    m_connectAgain = new PillButton(localized("Connect again"), QStringLiteral("arrow.clockwise"),
                                    PillButton::Style::filled, true, [this] { Q_EMIT connectAgainRequested(); },
                                    buttonBox);
    // A fixed size keeps the pill at its own hint instead of spanning the column.
    m_connectAgain->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    buttonLayout->addWidget(m_connectAgain, 0, Qt::AlignHCenter);
    column->addWidget(buttonBox);
    column->addStretch(1);
    return view;
}

void MediaBrowserView::setDeviceNotice(std::optional<QString> text)
{
    // An empty optional clears the notice and hides it, and any text shows it, even an empty one.
    m_notice->setText(text.value_or(QString()));
    m_notice->setVisible(text.has_value());
}

void MediaBrowserView::setSessionFailure(std::optional<QString> reason)
{
    // An unchanged reason skips the refresh. Otherwise the reason is stored and the page is chosen
    // again.
    if (reason == m_sessionFailure)
        return;
    m_sessionFailure = std::move(reason);
    refresh();
}

QString MediaBrowserView::loadingCountText() const
{
    const std::shared_ptr<MediaLibrary> &library = m_state->library();
    const qint64 discovered = library ? library->totalDiscovered() : 0;
    // With nothing discovered yet, including when there is no library, the text says the library
    // is being read. Otherwise it shows the count, for example "1234 items loaded …".
    if (discovered == 0)
        return localized("Library is being read \u2026");
    return QString::number(discovered) + u' ' + localized("items loaded \u2026");
}

QWidget *MediaBrowserView::currentMainArea() const
{
    return m_mainArea->currentWidget();
}

void MediaBrowserView::refresh()
{
    const std::shared_ptr<MediaLibrary> &library = m_state->library();
    // A session failure replaces the page only while the library is still loading. Once loading
    // ends, the stored reason is ignored here.
    if (library && library->isLoading() && m_sessionFailure) {
        m_failureText->setText(*m_sessionFailure);
        m_mainArea->setCurrentWidget(m_failureView);
    } else if (library && library->isLoading()) {
        m_loadingCount->setText(loadingCountText());
        // The unlock hint switches from muted to the accent colour once loading has run longer
        // than the state's threshold.
        const QColor hint = m_state->loadingExceeded10s() ? Theme::accent() : Theme::muted();
        m_unlockSymbol->setColor(hint);
        Theme::setTextColour(m_unlockText, hint);
        m_mainArea->setCurrentWidget(m_loadingView);
    } else if (!m_state->filtered().isEmpty()) {
        m_mainArea->setCurrentWidget(m_listArea);
    } else {
        m_mainArea->setCurrentWidget(m_noMatch);
    }
    m_filterBar->refresh();
    m_bottomBar->refresh();
}
