/*
 * Builds the sidebar column: a section heading, a searching note with a spinner shown while the
 * manager lists no devices, and a scroll area with one DeviceRow per device above a trailing
 * stretch. rebuild runs at construction and on each devicesChanged, replacing every row while
 * keeping the current selection; row clicks go out as rowClicked(id), and only setSelection
 * changes which row looks selected. The list's own vertical bar stays hidden; a separate bar,
 * synced with it both ways, is laid over the list's right margin by placeBar.
 */
#include "app/DeviceSidebar.h"

#include "app/DeviceRow.h"
#include "app/SectionLabel.h"
#include "app/Spinner.h"
#include "app/Theme.h"
#include "core/DeviceManager.h"
#include "core/Text.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {
// Both the list's side margin and the width of the overlaid bar, so the bar fits exactly in the
// right margin without narrowing the rows.
constexpr int kListMargin = 8;
} // namespace

QString deviceSymbolName(ConnectedDevice::Kind kind)
{
    // Kind::other breaks out of the switch to the question-mark symbol below.
    switch (kind) {
    case ConnectedDevice::Kind::iPhone:
        return QStringLiteral("iphone");
    case ConnectedDevice::Kind::iPad:
        return QStringLiteral("ipad");
    case ConnectedDevice::Kind::camera:
        return QStringLiteral("camera");
    case ConnectedDevice::Kind::other:
        break;
    }
    return QStringLiteral("questionmark.circle");
}

DeviceSidebar::DeviceSidebar(std::shared_ptr<DeviceManager> manager, QWidget *parent)
    : QWidget(parent), m_manager(std::move(manager))
{
    Theme::fillBackground(this, Theme::surface());

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 24, 0, 0);
    column->setSpacing(16);

    auto *heading = new QHBoxLayout;
    heading->setContentsMargins(24, 0, 24, 0);
    heading->addWidget(new SectionLabel(localized("Devices"), this));
    column->addLayout(heading);

    m_searching = new QWidget(this);
    auto *searchRow = new QHBoxLayout(m_searching);
    searchRow->setContentsMargins(24, 0, 24, 0);
    searchRow->setSpacing(8);
    searchRow->addWidget(new Spinner(m_searching), 0, Qt::AlignVCenter);
    searchRow->addWidget(Theme::textLabel(localized("Searching …"), Theme::bodyFont(), Theme::muted(), m_searching), 0,
                         Qt::AlignVCenter);
    searchRow->addStretch(1);
    column->addWidget(m_searching);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The area's own bar would take its width from the rows, so that a name
    // wraps once the list scrolls; the bar shown lies over the list's
    // trailing margin instead.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    // Created without a parent; setWidget below hands it to the scroll area.
    auto *listWidget = new QWidget;
    listWidget->setAutoFillBackground(false);
    m_list = new QVBoxLayout(listWidget);
    m_list->setContentsMargins(kListMargin, 0, kListMargin, 0);
    m_list->setSpacing(4);
    // The stretch keeps rows packed at the top; rows are inserted before it.
    m_list->addStretch(1);
    m_scroll->setWidget(listWidget);
    column->addWidget(m_scroll, 1);

    m_bar = new QScrollBar(Qt::Vertical, this);
    m_bar->hide();
    QScrollBar *inner = m_scroll->verticalScrollBar();
    // The overlaid bar's range, page and position are refreshed whenever the list's scroll range
    // changes, e.g. when rows are added or the area grows.
    QObject::connect(inner, &QScrollBar::rangeChanged, this, &DeviceSidebar::placeBar);
    // Two-way sync: scrolling the list moves the overlaid bar and dragging that bar scrolls the
    // list; setValue emits nothing for an unchanged value, so the pair does not loop.
    QObject::connect(inner, &QScrollBar::valueChanged, m_bar, &QScrollBar::setValue);
    QObject::connect(m_bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    // The bar is a sibling of the scroll area, not its child, so it must follow the area's moves,
    // resizes and visibility through this filter.
    m_scroll->installEventFilter(this);

    // Keeps the heading and the device area at the top.
    column->addSpacerItem(new QSpacerItem(0, 8, QSizePolicy::Minimum, QSizePolicy::Expanding));

    QObject::connect(m_manager.get(), &DeviceManager::devicesChanged, this, &DeviceSidebar::rebuild);
    rebuild();
}

DeviceSidebar::~DeviceSidebar() = default;

QScrollBar *DeviceSidebar::scrollBar() const
{
    return m_bar;
}

bool DeviceSidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll && (event->type() == QEvent::Resize || event->type() == QEvent::Move
                                || event->type() == QEvent::Show || event->type() == QEvent::Hide))
        placeBar();
    // Passes every event on, so the scroll area still handles it.
    return QWidget::eventFilter(watched, event);
}

void DeviceSidebar::placeBar()
{
    const QRect area = m_scroll->geometry();
    const QScrollBar *inner = m_scroll->verticalScrollBar();
    m_bar->setRange(inner->minimum(), inner->maximum());
    m_bar->setPageStep(inner->pageStep());
    m_bar->setValue(inner->value());
    // Covers the last kListMargin pixels of the scroll area; e.g. an area at x 0 with width 240
    // has right() 239, giving a bar at x 232, 8 wide.
    m_bar->setGeometry(area.right() + 1 - kListMargin, area.top(), kListMargin, area.height());
    // Shown only while the list is visible in the sidebar and has something to scroll; when every
    // row fits the range is empty and the bar hides.
    m_bar->setVisible(m_scroll->isVisibleTo(this) && m_bar->maximum() > m_bar->minimum());
    // Kept above the scroll area so it paints over the list's margin.
    m_bar->raise();
}

bool DeviceSidebar::isSearching() const
{
    return !m_searching->isHidden();
}

void DeviceSidebar::setSelection(const std::optional<QString> &selection)
{
    // An unchanged selection skips the pass over the rows.
    if (selection == m_selection)
        return;
    m_selection = selection;
    for (DeviceRow *row : std::as_const(m_rows))
        row->setSelected(m_selection && *m_selection == row->device().id);
}

void DeviceSidebar::rebuild()
{
    const QList<ConnectedDevice> &devices = m_manager->devices();
    // The note and the list swap, so exactly one of them is visible.
    m_searching->setVisible(devices.isEmpty());
    m_scroll->setVisible(!devices.isEmpty());

    // Every row is built anew: a sidebar lists a handful of devices.
    qDeleteAll(m_rows);
    m_rows.clear();
    for (const ConnectedDevice &device : devices) {
        // Each new row takes its selected state from m_selection, so the highlight survives a
        // rebuild while that device is still listed.
        auto *row = new DeviceRow(device, m_selection && *m_selection == device.id, m_scroll->widget());
        const QString id = device.id;
        QObject::connect(row, &DeviceRow::clicked, this, [this, id] { Q_EMIT rowClicked(id); });
        // Index m_rows.size() puts the row after the earlier rows and before the trailing stretch.
        m_list->insertWidget(m_rows.size(), row);
        m_rows.append(row);
        // A child widget added after its parent is shown stays hidden until shown itself.
        row->show();
    }
}
