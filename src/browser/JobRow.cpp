/*
 * Draws one transfer job as a card and keeps it in step with that job's signals. setJob moves the
 * row's connections from the old job to the new one, then runs jobChanged. jobChanged shows or
 * hides the spinner and the bar, sets the bar's progress, asks for a new layout when the height
 * must change, and places the child widgets. geometry() is the one source of rectangles for
 * place(), paintEvent and the elided texts, so the painted text and the child widgets line up.
 * heightFor is static and depends only on whether a failure text exists.
 */
#include "browser/JobRow.h"

#include "browser/RoundedCard.h"

#include "app/Spinner.h"
#include "app/Symbols.h"
#include "app/Theme.h"
#include "app/ThickBar.h"

#include "core/ByteCount.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace {

// The inset on every side of the card. With the 22 px symbol frame, a card is never shorter than 2
// × 16 + 22 = 54 px.
constexpr int kPadding = 16;
constexpr int kSpacing = 16;
constexpr int kSymbolFrame = 22;
// Material glyphs fill 20/24 of their em, so 16 px matches the 13-point
// symbols of the default text size.
constexpr int kSymbolSize = 16;
constexpr int kLineSpacing = 4;
constexpr int kBarHeight = 4;
constexpr int kBarMaxWidth = 240;
// The leading column and the size text keep the spacing on both sides of
// the flexible space between them.
constexpr int kMinGap = 2 * kSpacing;

// The font's fractional height is rounded up to whole pixels, so the integer heights added up
// below never come out short of what the text needs.
int lineHeight(const QFont &font)
{
    return qCeil(QFontMetricsF(font).height());
}

} // namespace

// The spinner starts hidden. With a null job, setJob returns at once because both pointers are
// null, so jobChanged does not run and the row keeps the hidden spinner and the bar as built.
JobRow::JobRow(std::shared_ptr<TransferJob> job, QWidget *parent)
    : QWidget(parent), m_spinner(new Spinner(this)), m_bar(new ThickBar(0, kBarHeight, this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_spinner->hide();
    setJob(std::move(job));
}

void JobRow::setJob(std::shared_ptr<TransferJob> job)
{
    // Setting the same job again returns here, so its signals are never connected twice.
    if (job == m_job)
        return;
    // Drops every connection from the old job to this row, so a reused row stops reacting to the
    // job it showed before.
    if (m_job)
        disconnect(m_job.get(), nullptr, this, nullptr);
    m_job = std::move(job);
    if (m_job) {
        connect(m_job.get(), &TransferJob::stateChanged, this, &JobRow::jobChanged);
        connect(m_job.get(), &TransferJob::bytesTransferredChanged, this, &JobRow::jobChanged);
        connect(m_job.get(), &TransferJob::errorMessageChanged, this, &JobRow::jobChanged);
    }
    jobChanged();
}

// Example: a size of 1000 with 250 bytes saved gives 0.25, and 1200 saved is clamped to 1. A size
// below 1 returns 0 before the division.
double JobRow::barFraction(const TransferJob &job)
{
    const qint64 size = job.item().sizeBytes;
    if (size < 1)
        return 0;
    const double fraction = double(job.bytesTransferred()) / double(size);
    return fraction > 1 ? 1 : fraction;
}

std::optional<QString> JobRow::symbolName(TransferJob::State state)
{
    switch (state) {
    case TransferJob::State::pending: return QStringLiteral("clock");
    case TransferJob::State::transferring: return std::nullopt;
    case TransferJob::State::done: return QStringLiteral("checkmark.circle.fill");
    case TransferJob::State::failed: return QStringLiteral("xmark.octagon.fill");
    case TransferJob::State::deletedFromDevice: return QStringLiteral("checkmark.circle.badge.minus");
    }
    return std::nullopt;
}

// Example: with a 17 px label line and a 15 px caption line, the card is 2 × 16 + (17 + 4 + 15) =
// 68 px with a message. With a bar it is 2 × 16 + max(22, 17 + 4 + 4, 15) = 57 px.
int JobRow::heightFor(bool hasMessage)
{
    const int name = lineHeight(Theme::labelFont());
    const int caption = lineHeight(Theme::captionFont());
    const int column = name + kLineSpacing + (hasMessage ? caption : kBarHeight);
    return 2 * kPadding + std::max({kSymbolFrame, column, caption});
}

std::optional<QString> JobRow::stateSymbol() const
{
    return m_job ? symbolName(m_job->state()) : std::nullopt;
}

bool JobRow::showsActivity() const
{
    return m_job && m_job->state() == TransferJob::State::transferring;
}

QColor JobRow::stateSymbolColor() const
{
    if (!m_job)
        return {};
    switch (m_job->state()) {
    case TransferJob::State::pending: return Theme::muted();
    case TransferJob::State::failed: return Theme::standardRed();
    case TransferJob::State::transferring:
    case TransferJob::State::done:
    case TransferJob::State::deletedFromDevice: return Theme::ink();
    }
    return Theme::ink();
}

QString JobRow::displayedFileName() const
{
    if (!m_job)
        return {};
    const QFontMetricsF metrics(Theme::labelFont());
    return metrics.elidedText(m_job->item().filename, Qt::ElideRight, geometry().name.width());
}

std::optional<QString> JobRow::displayedMessage() const
{
    if (!m_job || !m_job->errorMessage())
        return std::nullopt;
    const QFontMetricsF metrics(Theme::captionFont());
    return metrics.elidedText(*m_job->errorMessage(), Qt::ElideRight, geometry().detail.width());
}

QString JobRow::sizeText() const
{
    // A file listed at the size that stands for "4 GiB or more" shows the
    // bytes saved once it has been.
    return m_job ? formatByteCount(std::max(m_job->item().sizeBytes, m_job->bytesTransferred())) : QString();
}

// Only the height matters here, because the constructor fixes the vertical size policy; the 400
// width is a hint.
QSize JobRow::sizeHint() const
{
    return {400, heightFor(m_job && m_job->errorMessage())};
}

// Lays out the card inside the padding: the symbol on the left and the size text flush right, both
// centred vertically, with the name and detail stacked between them. Example: for a 500 px wide
// card the inner rectangle spans 16 to 484, the symbol 16 to 38, and the column starts at 54. A 60
// px size text starts at 424, leaving 424 − 32 − 54 = 338 px, while the bar takes min(240, 338) =
// 240. If the size text leaves no room, the width is clamped to 0.
JobRow::Geometry JobRow::geometry() const
{
    const bool hasMessage = m_job && m_job->errorMessage();
    const QRectF inner = QRectF(rect()).adjusted(kPadding, kPadding, -kPadding, -kPadding);
    const qreal middle = inner.center().y();
    const int nameHeight = lineHeight(Theme::labelFont());
    const int captionHeight = lineHeight(Theme::captionFont());

    Geometry g;
    g.symbol = QRectF(inner.left(), middle - kSymbolFrame / 2.0, kSymbolFrame, kSymbolFrame);
    const qreal sizeWidth = QFontMetricsF(Theme::captionFont()).horizontalAdvance(sizeText());
    g.size = QRectF(inner.right() - sizeWidth, middle - captionHeight / 2.0, sizeWidth, captionHeight);

    const qreal left = g.symbol.right() + kSpacing;
    const qreal width = qMax<qreal>(0, g.size.left() - kMinGap - left);
    const int columnHeight = nameHeight + kLineSpacing + (hasMessage ? captionHeight : kBarHeight);
    const qreal top = middle - columnHeight / 2.0;
    g.name = QRectF(left, top, width, nameHeight);
    const qreal detailTop = top + nameHeight + kLineSpacing;
    g.detail = hasMessage ? QRectF(left, detailTop, width, captionHeight)
                          : QRectF(left, detailTop, qMin<qreal>(kBarMaxWidth, width), kBarHeight);
    return g;
}

void JobRow::jobChanged()
{
    m_spinner->setVisible(showsActivity());
    const bool hasMessage = m_job && m_job->errorMessage();
    m_bar->setVisible(!hasMessage);
    m_bar->setProgress(m_job ? barFraction(*m_job) : 0);
    // Only a change between the bar height and the message height needs a new layout. Progress
    // updates skip updateGeometry and only repaint.
    if (height() != heightFor(hasMessage))
        updateGeometry();
    place();
    update();
}

// Centres the spinner on the symbol frame. The bar always gets the detail rectangle, even while it
// is hidden behind a message.
void JobRow::place()
{
    const Geometry g = geometry();
    const QSize spinner = m_spinner->sizeHint();
    m_spinner->setGeometry(QRectF(g.symbol.center().x() - spinner.width() / 2.0,
                                  g.symbol.center().y() - spinner.height() / 2.0, spinner.width(), spinner.height())
                               .toRect());
    m_bar->setGeometry(g.detail.toRect());
}

void JobRow::resizeEvent(QResizeEvent *)
{
    place();
}

// The card background is painted even without a job. The state symbol is drawn only when
// stateSymbol has a value, so while transferring the spinner child stands in its place.
void JobRow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    RoundedCard::paint(painter, rect(), 10, Theme::surface(), Theme::hairline(), 1);
    if (!m_job)
        return;

    const Geometry g = geometry();
    if (const std::optional<QString> symbol = stateSymbol())
        Symbols::paint(painter, g.symbol, *symbol, kSymbolSize, stateSymbolColor());

    painter.setFont(Theme::labelFont());
    painter.setPen(Theme::ink());
    painter.drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, displayedFileName());

    painter.setFont(Theme::captionFont());
    // The failure text is painted in red over the detail rectangle, where jobChanged has hidden
    // the bar.
    if (const std::optional<QString> message = displayedMessage()) {
        painter.setPen(Theme::standardRed());
        painter.drawText(g.detail, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, *message);
    }
    painter.setPen(Theme::muted());
    painter.drawText(g.size, Qt::AlignRight | Qt::AlignVCenter, sizeText());
}
