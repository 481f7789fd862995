/*
 * Builds the browser's filter strip in three rows and keeps it in step with a shared BrowserState.
 * Each control copies the state's current filter, changes one field and writes the whole filter
 * back with setFilter. refresh reads the filter back into every control, blocking the date
 * pickers' signals so that showing a value does not write it again. The preset row sits in a
 * scroll area that moves only sideways, hands the vertical wheel to its hidden horizontal bar, and
 * fades each end while more pills lie beyond it.
 */
#include "browser/FilterBar.h"

#include "browser/BrowserState.h"
#include "browser/MenuCapsule.h"

#include "app/SelectablePill.h"
#include "app/Style.h"
#include "app/Symbols.h"
#include "app/Theme.h"

#include "core/MediaLibrary.h"
#include "core/Text.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

QString sortCaption(SortMode mode)
{
    // The menu caption: the word for sorting and the mode's label, joined by a translatable
    // pattern.
    return QCoreApplication::translate("Zelk", "%1: %2").arg(localized("Sort"), label(mode));
}

// The edge of a row that scrolls sideways, faded into the canvas while
// more of the row lies beyond it. Clicks go through to the row.
class EdgeFade : public QWidget {
public:
    EdgeFade(Qt::Edge edge, QWidget *parent) : QWidget(parent), m_edge(edge)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The gradient runs across the widget's width, from its left edge to its right.
        QLinearGradient fade(rect().topLeft(), rect().topRight());
        QColor clear = Theme::canvas();
        clear.setAlpha(0);
        // For the left edge, stops 0 and 0.15 are opaque canvas and stop 1 is clear, so the outer
        // 15% is solid and the rest fades inwards; the right edge mirrors this, solid from 0.85 to
        // 1.
        fade.setColorAt(m_edge == Qt::LeftEdge ? 1 : 0, clear);
        fade.setColorAt(m_edge == Qt::LeftEdge ? 0.15 : 0.85, Theme::canvas());
        fade.setColorAt(m_edge == Qt::LeftEdge ? 0 : 1, Theme::canvas());
        painter.fillRect(rect(), fade);
    }

private:
    const Qt::Edge m_edge;
};

// A row that scrolls sideways only, and so also under an ordinary vertical
// wheel: the turn goes to the horizontal bar, which is never shown. Its
// ends fade while more of the row lies beyond them.
class SidewaysScrollArea : public QScrollArea {
public:
    explicit SidewaysScrollArea(QWidget *parent)
        : QScrollArea(parent), m_leading(new EdgeFade(Qt::LeftEdge, this)), m_trailing(new EdgeFade(Qt::RightEdge, this))
    {
        connect(horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { placeFades(); });
        connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeFades(); });
    }

    QWidget *fade(Qt::Edge edge) const { return edge == Qt::LeftEdge ? m_leading : m_trailing; }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        // The base wheel handling is skipped entirely; the bar scrolls even though it is never
        // shown.
        QCoreApplication::sendEvent(horizontalScrollBar(), event);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        // The viewport has a new size, so the fades are placed and sized again.
        placeFades();
    }

private:
    static constexpr int kFadeWidth = 48;

    void placeFades()
    {
        const QScrollBar *bar = horizontalScrollBar();
        const QRect shown = viewport()->geometry();
        // At most a third of the visible width; for example, a viewport 120 wide gives 40, while
        // one 300 wide gives the full 48.
        const int width = qMin(kFadeWidth, shown.width() / 3);
        m_leading->setGeometry(shown.left(), shown.top(), width, shown.height());
        // QRect's right() is its last pixel column, left + width - 1, hence the + 1.
        m_trailing->setGeometry(shown.right() + 1 - width, shown.top(), width, shown.height());
        // Each fade shows only while the bar is away from its own end; when all pills fit, the
        // range is 0 to 0 and both stay hidden.
        m_leading->setVisible(bar->value() > bar->minimum());
        m_trailing->setVisible(bar->value() < bar->maximum());
        // The fades and the viewport are siblings under the scroll area, so the fades must be
        // raised to lie over the scrolled pills.
        m_leading->raise();
        m_trailing->raise();
    }

    EdgeFade *m_leading;
    EdgeFade *m_trailing;
};

} // namespace

QString FilterBar::sortSymbolName(int sortMode)
{
    // The int is cast back to a SortMode; every named mode has its own symbol.
    switch (SortMode(sortMode)) {
    case SortMode::dateDesc: return QStringLiteral("arrow.down.circle");
    case SortMode::dateAsc: return QStringLiteral("arrow.up.circle");
    case SortMode::sizeDesc: return QStringLiteral("arrow.down.to.line");
    case SortMode::sizeAsc: return QStringLiteral("arrow.up.to.line");
    case SortMode::nameAsc: return QStringLiteral("textformat");
    }
    // Reached only for an int that names no mode, which gets an empty symbol name.
    return {};
}

FilterBar::FilterBar(BrowserState &state, QWidget *parent)
    : QWidget(parent), m_state(state)
{
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    rows->addLayout(buildKindSortCountRow());
    rows->addWidget(buildPresetRow());
    rows->addWidget(buildCustomRangeRow());
    // Shows the state's values in the freshly built controls.
    refresh();
}

// Row 1: kinds, sort, count.
QLayout *FilterBar::buildKindSortCountRow()
{
    auto *first = new QHBoxLayout;
    first->setSpacing(8);
    // Builds a handler that toggles one bool field of the filter, chosen by member pointer, so
    // both kind pills share one piece of code.
    const auto flip = [this](bool LibraryFilter::*field) {
        return [this, field] {
            LibraryFilter filter = m_state.filter();
            filter.*field = !(filter.*field);
            m_state.setFilter(filter);
        };
    };
    m_photos = new SelectablePill(localized("Photos"), true, flip(&LibraryFilter::showPhotos), this);
    m_videos = new SelectablePill(localized("Videos"), true, flip(&LibraryFilter::showVideos), this);
    // Never squeezed: the browser keeps the width this row needs.
    m_photos->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_videos->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    first->addWidget(m_photos);
    first->addWidget(m_videos);
    first->addWidget(buildSortMenu());
    first->addStretch(1);
    m_count = Theme::textLabel(QString(), Theme::labelFont(), Theme::muted(), this);
    first->addWidget(m_count);
    return first;
}

QWidget *FilterBar::buildSortMenu()
{
    const SortMode current = m_state.filter().sortMode;
    // Starts with the current mode's symbol and caption; refresh keeps both current afterwards.
    m_sort = new MenuCapsule(sortSymbolName(int(current)), sortCaption(current), {16, 32, 15, 10}, this);
    // One menu entry per mode, in allCases order; choosing one writes only sortMode.
    for (SortMode mode : allCases<SortMode>()) {
        QAction *action = m_sort->menu()->addAction(Symbols::icon(sortSymbolName(int(mode)), 14, Theme::ink()), label(mode));
        connect(action, &QAction::triggered, this, [this, mode] {
            LibraryFilter filter = m_state.filter();
            filter.sortMode = mode;
            m_state.setFilter(filter);
        });
    }
    return m_sort;
}

// Row 2: the presets, scrolling sideways when the window is narrow.
QWidget *FilterBar::buildPresetRow()
{
    m_presetRow = new SidewaysScrollArea(this);
    m_presetRow->setFrameShape(QFrame::NoFrame);
    m_presetRow->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_presetRow->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_presetRow->setWidgetResizable(true);
    m_presetRow->viewport()->setAutoFillBackground(false);
    // The scroll area resizes this content widget to its own width but not below the pills'
    // minimum, so a narrow window scrolls; the trailing stretch keeps the pills packed to the left
    // when there is room.
    auto *presets = new QWidget;
    presets->setAutoFillBackground(false);
    auto *presetLine = new QHBoxLayout(presets);
    presetLine->setContentsMargins(0, 0, 0, 0);
    presetLine->setSpacing(8);
    for (DatePreset preset : allCases<DatePreset>()) {
        auto *pill = new SelectablePill(label(preset), preset == m_state.filter().datePreset, [this, preset] {
            LibraryFilter filter = m_state.filter();
            filter.datePreset = preset;
            m_state.setFilter(filter);
        });
        // The row scrolls rather than squeeze a pill.
        pill->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        presetLine->addWidget(pill);
        // Kept in allCases order, which refresh relies on to pair each pill with its preset by
        // index.
        m_presets.append(pill);
    }
    presetLine->addStretch(1);
    m_presetRow->setWidget(presets);
    // The row takes exactly the pills' height.
    m_presetRow->setFixedHeight(presets->sizeHint().height());
    return m_presetRow;
}

// Row 3: the custom range.
QWidget *FilterBar::buildCustomRangeRow()
{
    m_customRow = new QWidget(this);
    auto *custom = new QHBoxLayout(m_customRow);
    custom->setContentsMargins(0, 0, 0, 0);
    custom->setSpacing(16);
    custom->addLayout(labeledDatePicker("From", true, m_from));
    custom->addLayout(labeledDatePicker("To", false, m_to));
    custom->addStretch(1);
    return m_customRow;
}

QLayout *FilterBar::labeledDatePicker(const char *caption, bool from, QDateEdit *&picker)
{
    auto *pair = new QHBoxLayout;
    pair->setSpacing(6);
    QLabel *text = Theme::textLabel(localized(caption), Theme::captionFont(), Theme::muted(), m_customRow);
    picker = new QDateEdit(m_customRow);
    picker->setCalendarPopup(true);
    // Dates follow the current locale's short format.
    picker->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    picker->setMinimumDate(QDate(100, 1, 1));
    picker->setMaximumDate(QDate(9999, 12, 31));
    picker->setFont(Theme::bodyFont());
    QPalette palette = picker->palette();
    palette.setColor(QPalette::Base, Theme::surface());
    palette.setColor(QPalette::Text, Theme::ink());
    palette.setColor(QPalette::Highlight, Theme::hairline());
    palette.setColor(QPalette::HighlightedText, Theme::ink());
    picker->setPalette(palette);
    Style::dressCalendar(picker->calendarWidget());
    // The same handler serves both pickers; from selects which of the two custom bounds it writes.
    connect(picker, &QDateEdit::dateChanged, this, [this, from](const QDate &date) {
        LibraryFilter filter = m_state.filter();
        QDateTime &field = from ? filter.customFrom : filter.customTo;
        // Only the day is picked; the time of day stays.
        field = QDateTime(date, field.time());
        m_state.setFilter(filter);
    });
    pair->addWidget(text);
    pair->addWidget(picker);
    return pair;
}

QWidget *FilterBar::presetFade(Qt::Edge edge) const
{
    // m_presetRow is only ever created as a SidewaysScrollArea, in buildPresetRow, which this cast
    // relies on.
    return static_cast<SidewaysScrollArea *>(m_presetRow)->fade(edge);
}

QString FilterBar::itemCountText() const
{
    const std::shared_ptr<MediaLibrary> &library = m_state.library();
    // While the library is loading, the count is of items discovered so far, such as "240 loaded";
    // afterwards it is the size of the filtered list.
    if (library && library->isLoading())
        return QString::number(library->totalDiscovered()) + u' ' + localized("loaded");
    return QString::number(m_state.filtered().size()) + u' ' + localized("items");
}

void FilterBar::refresh()
{
    const LibraryFilter &filter = m_state.filter();
    m_photos->setOn(filter.showPhotos);
    m_videos->setOn(filter.showVideos);
    m_sort->setSymbol(sortSymbolName(int(filter.sortMode)));
    m_sort->setCaption(sortCaption(filter.sortMode));
    m_count->setText(itemCountText());
    const auto presets = allCases<DatePreset>();
    for (size_t i = 0; i < presets.size(); ++i)
        m_presets[qsizetype(i)]->setOn(presets[i] == filter.datePreset);
    // The pickers show only for the custom preset, though they are updated below for every preset.
    m_customRow->setVisible(filter.datePreset == DatePreset::custom);
    for (auto [picker, value] : {std::pair{m_from, filter.customFrom}, std::pair{m_to, filter.customTo}}) {
        // Without the blocker, setDate would emit dateChanged and write the filter back from
        // inside refresh.
        const QSignalBlocker quiet(picker);
        picker->setDate(value.date());
    }
}
