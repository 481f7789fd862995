/*
 * Builds the transfer progress sheet and keeps it in step with a TransferEngine. The constructor
 * lays out the header, the warning banner, the byte figures and bar, the job list and the button,
 * then hooks the engine's change signals. Every signal goes through scheduleRefresh, which queues
 * at most one refresh at a time. refresh rereads the engine and rewrites every label, the bar and
 * the button, but hands the jobs to the list only after a jobsChanged. finishedCount keeps a
 * running tally across refreshes, and jobsChanged resets it; with no engine the sheet shows a
 * finished, empty run and an enabled button.
 */
#include "browser/TransferProgressSheet.h"

#include "browser/JobList.h"
#include "browser/RoundedCard.h"

#include "app/PillButton.h"
#include "app/SymbolImage.h"
#include "app/Symbols.h"
#include "app/Theme.h"
#include "app/WarningRow.h"
#include "app/ThickBar.h"

#include "core/ByteCount.h"
#include "core/Text.h"
#include "core/TransferEngine.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Fixed size handed to Sheet; the job list, added with stretch 1, takes whatever height the other
// rows leave.
constexpr QSize kSheetSize(620, 580);

// Takes the colour by value and returns it with its alpha set to opacity (0 to 1), so the caller's
// colour is unchanged; 0.12 gives a faint tint of the accent.
QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

} // namespace

// A white symbol on an ink disc.
class TransferProgressSheet::RunSymbol : public QWidget {
public:
    explicit RunSymbol(QWidget *parent) : QWidget(parent) { setFixedSize(48, 48); }

    // Repaints only when the name really changes, since refresh sets it on every pass.
    void setName(const QString &name)
    {
        if (name == m_name)
            return;
        m_name = name;
        update();
    }

protected:
    // Fills the whole 48 by 48 widget as a disc, then draws the named symbol over it at size 22 in
    // bold white.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath disc;
        disc.addEllipse(QRectF(rect()));
        painter.fillPath(disc, Theme::ink());
        Symbols::paint(painter, rect(), m_name, 22, Qt::white, QFont::Bold);
    }

private:
    QString m_name;
};

namespace {

// The locked-device warning: a tinted rounded box round a wrapping row.
class WarningBanner : public WarningRow {
public:
    explicit WarningBanner(QWidget *parent)
        : WarningRow(QString(), {8, QFont::Bold, Theme::bodyFont(), Theme::ink(), true}, parent)
    {
        // Inner padding keeps the text clear of the rounded border painted behind it.
        layout()->setContentsMargins(16, 16, 16, 16);
    }

protected:
    // Paints only the card behind the row's children: radius 10, a fill at 12% of the accent's
    // opacity and a 1-pixel border at 40%.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        RoundedCard::paint(painter, rect(), 10, withOpacity(Theme::accent(), 0.12), withOpacity(Theme::accent(), 0.4),
                           1);
    }
};

} // namespace

TransferProgressSheet::TransferProgressSheet(std::shared_ptr<TransferEngine> transfer, std::function<void()> onClose,
                                             QWidget *parent)
    : Sheet(kSheetSize, parent), m_transfer(std::move(transfer)), m_onClose(std::move(onClose))
{
    body()->addLayout(buildHeader());
    body()->addWidget(buildWarningBanner());
    body()->addLayout(buildProgress());
    m_jobList = new JobList(this);
    body()->addWidget(m_jobList, 1);
    body()->addLayout(buildButtons());

    // Without an engine no signal is hooked, and the sheet stays as the first refresh leaves it.
    if (m_transfer) {
        TransferEngine *engine = m_transfer.get();
        // A new job list invalidates the running tally, so both counters restart at zero; the next
        // refresh counts from the head of the list and also replaces the cards.
        connect(engine, &TransferEngine::jobsChanged, this, [this] {
            m_jobsChanged = true;
            m_ended = 0;
            m_finishedOfEnded = 0;
            scheduleRefresh();
        });
        // These signals only change figures that refresh rereads anyway, so they share one
        // handler.
        for (auto changed : {&TransferEngine::isRunningChanged, &TransferEngine::totalBytesChanged,
                             &TransferEngine::transferredBytesChanged, &TransferEngine::deviceWarningChanged})
            connect(engine, changed, this, &TransferProgressSheet::scheduleRefresh);
    }
    // Fills every label synchronously so the sheet is complete before it is first shown;
    // m_jobsChanged starts true, so this call also hands the jobs to the list.
    refresh();
}

QLayout *TransferProgressSheet::buildHeader()
{
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(16);
    m_runSymbolView = new RunSymbol(this);
    header->addWidget(m_runSymbolView, 0, Qt::AlignVCenter);
    auto *titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(2);
    m_title = Theme::textLabel(QString(), Theme::titleFont(), Theme::ink(), this);
    m_count = Theme::textLabel(QString(), Theme::bodyFont(), Theme::muted(), this);
    titles->addWidget(m_title);
    titles->addWidget(m_count);
    header->addLayout(titles);
    header->addStretch(1);
    return header;
}

QWidget *TransferProgressSheet::buildWarningBanner()
{
    auto *banner = new WarningBanner(this);
    m_banner = banner;
    // Kept so refresh can set the warning text; the banner as a whole is shown or hidden.
    m_warning = banner->label();
    return banner;
}

QLayout *TransferProgressSheet::buildProgress()
{
    auto *progress = new QVBoxLayout;
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(8);
    auto *numbers = new QHBoxLayout;
    numbers->setContentsMargins(0, 0, 0, 0);
    numbers->setSpacing(8);
    // The type scale's face already draws its digits at one width.
    m_bytes = Theme::textLabel(QString(), Theme::bodyFont(), Theme::muted(), this);
    m_percent = Theme::textLabel(QString(), Theme::labelFont(), Theme::ink(), this);
    numbers->addWidget(m_bytes, 0, Qt::AlignVCenter);
    numbers->addStretch(1);
    numbers->addWidget(m_percent, 0, Qt::AlignVCenter);
    progress->addLayout(numbers);
    m_overallBar = new ThickBar(0, 8, this);
    progress->addWidget(m_overallBar);
    return progress;
}

QLayout *TransferProgressSheet::buildButtons()
{
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(1);
    // The click only calls onClose; the sheet never closes itself, and refresh keeps the button
    // disabled while the run goes on.
    m_closeButton = new PillButton(QString(), std::nullopt, PillButton::Style::filled, false, [this] {
        if (m_onClose)
            m_onClose();
    }, this);
    buttons->addWidget(m_closeButton);
    return buttons;
}

int TransferProgressSheet::finishedCount()
{
    if (!m_transfer)
        return 0;
    const auto &jobs = m_transfer->jobs();
    // Resumes at the first job not yet counted and stops at the first pending or transferring one,
    // because jobs run in list order. E.g. on a fresh tally with a saved, a failed, a transferring
    // and a pending job, m_ended moves to 2 and m_finishedOfEnded to 1, and the next call starts
    // at index 2.
    for (; m_ended < jobs.size(); ++m_ended) {
        const TransferJob::State state = jobs[m_ended]->state();
        if (state == TransferJob::State::pending || state == TransferJob::State::transferring)
            break;
        // Every settled state except failed counts as finished.
        if (state != TransferJob::State::failed)
            ++m_finishedOfEnded;
    }
    return m_finishedOfEnded;
}

int TransferProgressSheet::percentage(const TransferEngine &transfer)
{
    // Truncates rather than rounds, so 0.999 gives 99 and 100 shows only once progress reaches 1.
    return int(std::trunc(transfer.progress() * 100));
}

QString TransferProgressSheet::titleText() const
{
    return m_title->text();
}

QString TransferProgressSheet::countText() const
{
    return m_count->text();
}

QString TransferProgressSheet::byteText() const
{
    return m_bytes->text();
}

QString TransferProgressSheet::percentText() const
{
    return m_percent->text();
}

std::optional<QString> TransferProgressSheet::warningText() const
{
    // Follows the banner's visibility, which refresh sets from whether the engine reports a
    // warning.
    if (m_banner->isHidden())
        return std::nullopt;
    return m_warning->text();
}

void TransferProgressSheet::reject() {}

void TransferProgressSheet::closeEvent(QCloseEvent *event)
{
    // A spontaneous close comes from the window system and is refused; a close() from code goes
    // through QDialog's own handling.
    if (event->spontaneous())
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void TransferProgressSheet::scheduleRefresh()
{
    // Several engine signals in one pass collapse into a single queued refresh.
    if (m_refreshPending)
        return;
    m_refreshPending = true;
    // Queued, so the refresh runs only after the current emitter has returned to the event loop.
    QMetaObject::invokeMethod(this, [this] { refresh(); }, Qt::QueuedConnection);
}

void TransferProgressSheet::refresh()
{
    // Cleared first, so a signal emitted during this refresh queues a fresh pass instead of being
    // dropped.
    m_refreshPending = false;
    const TransferEngine *engine = m_transfer.get();
    const bool running = engine && engine->isRunning();

    m_runSymbol = running ? QStringLiteral("arrow.down") : QStringLiteral("checkmark");
    m_runSymbolView->setName(m_runSymbol);
    m_title->setText(running ? localized("Transfer in progress") : localized("Transfer complete"));

    // Called on every pass; it costs only the jobs that have settled since the last one.
    const int finished = finishedCount();
    const qint64 jobCount = engine ? engine->jobs().size() : 0;
    // E.g. 3 finished of 10 jobs reads "3 / 10 files" before translation.
    m_count->setText(QCoreApplication::translate("Zelk", "%1 / %2 %3")
                         .arg(QString::number(finished), QString::number(jobCount), localized("files")));

    const std::optional<QString> warning = engine ? engine->deviceWarning() : std::nullopt;
    m_banner->setVisible(warning.has_value());
    m_warning->setText(warning.value_or(QString()));

    const qint64 transferred = engine ? engine->transferredBytes() : 0;
    const qint64 total = engine ? engine->totalBytes() : 0;
    // Reads like "1.2 MB of 5 GB", in formatByteCount's decimal units.
    m_bytes->setText(formatByteCount(transferred) + QLatin1Char(' ') + localized("of") + QLatin1Char(' ')
                     + formatByteCount(total));
    // Shows 0 % when there is no engine.
    m_percent->setText(QCoreApplication::translate("Zelk", "%1 %").arg(engine ? percentage(*engine) : 0));
    m_overallBar->setProgress(engine ? engine->progress() : 0);

    // setJobs runs only after a jobsChanged, so the frequent byte signals leave the cards alone.
    if (m_jobsChanged) {
        m_jobsChanged = false;
        m_jobList->setJobs(engine ? engine->jobs() : QList<std::shared_ptr<TransferJob>>());
    }

    m_closeButton->setTitle(running ? localized("In progress …") : localized("Done"));
    // Enabled only once the run has stopped, since the button is the sheet's single way out.
    m_closeButton->setEnabled(!running);
}
