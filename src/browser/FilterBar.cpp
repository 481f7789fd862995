#include "browser/FilterBar.h"

#include "browser/BrowserState.h"
#include "browser/MenuCapsule.h"

#include "app/SelectablePill.h"
#include "app/Symbols.h"
#include "app/Theme.h"

#include "core/MediaLibrary.h"
#include "core/Text.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace {

QString sortCaption(SortMode mode)
{
    return QCoreApplication::translate("Zelk", "%1: %2").arg(localized("Sort"), label(mode));
}

// A row that scrolls sideways only, and so also under an ordinary vertical
// wheel: the turn goes to the horizontal bar, which is never shown.
class SidewaysScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        QCoreApplication::sendEvent(horizontalScrollBar(), event);
    }
};

} // namespace

QString FilterBar::sortSymbolName(int sortMode)
{
    switch (SortMode(sortMode)) {
    case SortMode::dateDesc: return QStringLiteral("arrow.down.circle");
    case SortMode::dateAsc: return QStringLiteral("arrow.up.circle");
    case SortMode::sizeDesc: return QStringLiteral("arrow.down.to.line");
    case SortMode::sizeAsc: return QStringLiteral("arrow.up.to.line");
    case SortMode::nameAsc: return QStringLiteral("textformat");
    }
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
    refresh();
}

// Row 1: kinds, sort, count.
QLayout *FilterBar::buildKindSortCountRow()
{
    auto *first = new QHBoxLayout;
    first->setSpacing(8);
    const auto flip = [this](bool LibraryFilter::*field) {
        return [this, field] {
            LibraryFilter filter = m_state.filter();
            filter.*field = !(filter.*field);
            m_state.setFilter(filter);
        };
    };
    m_photos = new SelectablePill(localized("Photos"), true, flip(&LibraryFilter::showPhotos), this);
    m_videos = new SelectablePill(localized("Videos"), true, flip(&LibraryFilter::showVideos), this);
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
    m_sort = new MenuCapsule(sortSymbolName(int(current)), sortCaption(current), {16, 32, 15, 10}, this);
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
        m_presets.append(pill);
    }
    presetLine->addStretch(1);
    m_presetRow->setWidget(presets);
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
    picker->setDisplayFormat(QLocale().dateFormat(QLocale::ShortFormat));
    picker->setMinimumDate(QDate(100, 1, 1));
    picker->setMaximumDate(QDate(9999, 12, 31));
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

QString FilterBar::itemCountText() const
{
    const std::shared_ptr<MediaLibrary> &library = m_state.library();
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
    m_customRow->setVisible(filter.datePreset == DatePreset::custom);
    for (auto [picker, value] : {std::pair{m_from, filter.customFrom}, std::pair{m_to, filter.customTo}}) {
        const QSignalBlocker quiet(picker);
        picker->setDate(value.date());
    }
}
