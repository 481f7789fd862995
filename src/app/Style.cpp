/*
 * Supplies the application's proxy style over Fusion, installed with a fixed light palette by
 * apply(). It turns scroll bars into thin bars without arrows, whose capsule handle is sized by
 * the visible page. It draws every editable combo box as a date field: a capsule with a chevron at
 * the trailing end. sizeFromContents makes room for that chevron, also for date edits with a
 * calendar popup, while standardIcon and dressCalendar restyle the calendar's month arrows,
 * colours and header.
 */
#include "app/Style.h"

#include "app/Capsule.h"
#include "app/Symbols.h"
#include "app/Theme.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCalendarWidget>
#include <QDateTimeEdit>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTextCharFormat>
#include <QToolButton>

namespace {

// Bar thickness; the handle is kHandleInset smaller on every side, so a vertical handle is 6
// pixels wide.
constexpr int kScrollBarExtent = 10;
constexpr int kHandleInset = 2;
// The floor for the handle's length in both pixelMetric and subControlRect, unless the track
// itself is shorter.
constexpr int kHandleMinLength = 32;
// The date field's leading padding; the chevron box sits half of it, 6 pixels, from the trailing
// edge.
constexpr int kFieldPadding = 12;
constexpr int kChevronBox = 24;
constexpr int kChevronSize = 14;

// Fusion's light colours, fixed so that a dark desktop theme does not reach
// the window.
QPalette lightPalette()
{
    // Button and Window start from the same grey; the roles below replace the brushes QPalette
    // derives from them.
    QPalette p(QColor(0xef, 0xef, 0xef), QColor(0xef, 0xef, 0xef));
    const QColor black(Qt::black);
    const QColor white(Qt::white);
    p.setColor(QPalette::WindowText, black);
    p.setColor(QPalette::Text, black);
    p.setColor(QPalette::ButtonText, black);
    p.setColor(QPalette::BrightText, white);
    p.setColor(QPalette::Base, white);
    p.setColor(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7));
    p.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc));
    p.setColor(QPalette::ToolTipText, black);
    p.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    p.setColor(QPalette::HighlightedText, white);
    p.setColor(QPalette::Link, QColor(0x00, 0x00, 0xff));
    p.setColor(QPalette::LinkVisited, QColor(0xff, 0x00, 0xff));
    p.setColor(QPalette::PlaceholderText, QColor(0x00, 0x00, 0x00, 0x80));
    const QColor disabledText(0xbe, 0xbe, 0xbe);
    // setColor without a group set all groups above; only the Disabled group is changed here.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Base, QColor(0xef, 0xef, 0xef));
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor(0x91, 0x91, 0x91));
    return p;
}

QColor withAlpha(QColor colour, qreal alpha)
{
    colour.setAlphaF(float(alpha));
    return colour;
}

// Every editable combo box counts as a date field; other options and read-only combos fall through
// to Fusion.
bool isDateField(const QStyleOption *option)
{
    const auto *combo = qstyleoption_cast<const QStyleOptionComboBox *>(option);
    return combo && combo->editable;
}

} // namespace

// Anything not overridden below is handled by Fusion.
Style::Style() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void Style::apply()
{
    // QApplication takes ownership of the style; the palette is set afterwards so it replaces any
    // palette the style installs.
    QApplication::setStyle(new Style);
    QApplication::setPalette(lightPalette());
}

int Style::pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const
{
    switch (metric) {
    case PM_ScrollBarExtent: return kScrollBarExtent;
    case PM_ScrollBarSliderMin: return kHandleMinLength;
    // No gap between a scroll view's content and its bar.
    case PM_ScrollView_ScrollBarSpacing: return 0;
    default: return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int Style::styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                     QStyleHintReturn *returnData) const
{
    // A click on the track moves the handle there, as a drag would.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition)
        return 1;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QRect Style::subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl subControl,
                            const QWidget *widget) const
{
    if (control == CC_ScrollBar) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option)) {
            const bool horizontal = bar->orientation == Qt::Horizontal;
            const QRect track = bar->rect;
            const int length = horizontal ? track.width() : track.height();
            // With nothing to scroll, the range is 0 or less and the handle fills the track.
            const int range = bar->maximum - bar->minimum;
            int handleLength = length;
            if (range > 0) {
                const qint64 page = qMax(1, bar->pageStep);
                // The handle's length is the page's share of range plus page: e.g. a 400-pixel
                // track with range 600 and pageStep 200 gives 400×200/800 = 100. qint64 keeps the
                // product from overflowing, and a pageStep below 1 counts as 1.
                handleLength = int(qint64(length) * page / (range + page));
                // At least 32 pixels, or the whole track when the track is shorter, and never
                // longer than the track.
                handleLength = qBound(qMin(kHandleMinLength, length), handleLength, length);
            }
            // Maps the slider position onto the track length left over by the handle; upsideDown
            // mirrors it.
            const int start = sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                      length - handleLength, bar->upsideDown);
            // Builds a rectangle along the bar's axis that spans the track's full thickness.
            const auto along = [&](int from, int size) {
                return horizontal ? QRect(track.left() + from, track.top(), size, track.height())
                                  : QRect(track.left(), track.top() + from, track.width(), size);
            };
            switch (subControl) {
            case SC_ScrollBarGroove: return track;
            case SC_ScrollBarSlider: return along(start, handleLength);
            // The pages are the track before and after the handle.
            case SC_ScrollBarSubPage: return along(0, start);
            case SC_ScrollBarAddPage: return along(start + handleLength, length - start - handleLength);
            case SC_ScrollBarAddLine:
            case SC_ScrollBarSubLine:
            case SC_ScrollBarFirst:
            // Empty rectangles give the arrow buttons no area at all.
            case SC_ScrollBarLast: return {};
            default: break;
            }
        }
    }
    if (control == CC_ComboBox && isDateField(option)) {
        const QRect frame = option->rect;
        switch (subControl) {
        case SC_ComboBoxFrame: return frame;
        case SC_ComboBoxArrow:
            // visualRect mirrors the box for right-to-left layouts. E.g. a field 200 wide at x 0
            // puts the chevron box at 199 − 24 − 6 + 1 = 170, ending 6 pixels short of the edge.
            return visualRect(option->direction, frame,
                              QRect(frame.right() - kChevronBox - kFieldPadding / 2 + 1, frame.top(), kChevronBox,
                                    frame.height()));
        case SC_ComboBoxEditField:
            // Starts 12 pixels in from the leading edge, stops clear of the chevron box and its
            // 6-pixel margin, and is 1 pixel in at top and bottom.
            return visualRect(option->direction, frame,
                              frame.adjusted(kFieldPadding, 1, -(kChevronBox + kFieldPadding / 2), -1));
        case SC_ComboBoxListBoxPopup: return frame;
        default: break;
        }
    }
    return QProxyStyle::subControlRect(control, option, subControl, widget);
}

void Style::drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                               const QWidget *widget) const
{
    if (control == CC_ScrollBar) {
        if (const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option)) {
            // A bar with nothing to scroll draws nothing, not even a groove.
            if (bar->maximum <= bar->minimum)
                return;
            // Pressed means the handle itself is being held; hovering anywhere on the bar darkens
            // the handle to full muted.
            const bool pressed = (bar->activeSubControls & SC_ScrollBarSlider) && (bar->state & State_Sunken);
            const bool hovered = (bar->state & State_MouseOver);
            const QColor colour = pressed ? withAlpha(Theme::ink(), 0.55)
                                          : hovered ? Theme::muted() : withAlpha(Theme::muted(), 0.6);
            // Uses this style's own handle rectangle, inset on every side so the capsule floats
            // inside the track.
            const QRect handle = subControlRect(CC_ScrollBar, bar, SC_ScrollBarSlider, widget)
                                     .adjusted(kHandleInset, kHandleInset, -kHandleInset, -kHandleInset);
            // save and restore keep the antialiasing hint from reaching the caller's later
            // drawing.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->fillPath(Capsule::path(handle), colour);
            painter->restore();
            return;
        }
    }
    if (control == CC_ComboBox && isDateField(option)) {
        const QRectF frame = option->rect;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Background and border are painted here in place of Fusion's frame and arrow.
        painter->fillPath(Capsule::path(frame), Theme::surface());
        const bool focused = option->state & State_HasFocus;
        // Focus shows only as a darker border: muted instead of hairline.
        Capsule::strokeInside(*painter, frame, focused ? Theme::muted() : Theme::hairline(), 1);
        const QRect arrow = subControlRect(CC_ComboBox, option, SC_ComboBoxArrow, widget);
        // A disabled field dims only the chevron, to 40% ink.
        const QColor chevron = (option->state & State_Enabled) ? Theme::ink() : withAlpha(Theme::ink(), 0.4);
        Symbols::paint(*painter, arrow, u"chevron.down", kChevronSize, chevron, QFont::Bold);
        painter->restore();
        return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}

QSize Style::sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                              const QWidget *widget) const
{
    // A date field with a calendar asks for its size as a spin box.
    const auto *dateEdit = qobject_cast<const QDateTimeEdit *>(widget);
    // Adds the leading padding, the chevron box and its trailing margin, 12 + 24 + 6 = 42 pixels,
    // and raises the height to at least kFieldHeight.
    if ((type == CT_ComboBox && isDateField(option))
        || (type == CT_SpinBox && dateEdit && dateEdit->calendarPopup()))
        return {size.width() + kFieldPadding + kChevronBox + kFieldPadding / 2, qMax(kFieldHeight, size.height())};
    return QProxyStyle::sizeFromContents(type, option, size, widget);
}

QIcon Style::standardIcon(StandardPixmap icon, const QStyleOption *option, const QWidget *widget) const
{
    // The calendar's month arrows.
    if (widget && qobject_cast<const QCalendarWidget *>(widget)) {
        // Only the calendar's left and right arrows are replaced; other icons and widgets get
        // Fusion's.
        if (icon == SP_ArrowLeft)
            return Symbols::icon(u"chevron.left", 18, Theme::ink(), QFont::Bold);
        if (icon == SP_ArrowRight)
            return Symbols::icon(u"chevron.right", 18, Theme::ink(), QFont::Bold);
    }
    return QProxyStyle::standardIcon(icon, option, widget);
}

void Style::dressCalendar(QCalendarWidget *calendar)
{
    // Drops the week-number column and the grid lines.
    calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar->setGridVisible(false);

    QPalette palette = calendar->palette();
    // Active and Inactive get the same colours, so the calendar looks the same with or without
    // focus.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, Theme::canvas());
        palette.setColor(group, QPalette::Base, Theme::surface());
        palette.setColor(group, QPalette::AlternateBase, Theme::surface());
        palette.setColor(group, QPalette::Text, Theme::ink());
        palette.setColor(group, QPalette::WindowText, Theme::ink());
        palette.setColor(group, QPalette::ButtonText, Theme::ink());
        palette.setColor(group, QPalette::Button, Theme::canvas());
        palette.setColor(group, QPalette::Highlight, Theme::ink());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    // Days of the neighbouring months.
    palette.setColor(QPalette::Disabled, QPalette::Text, Theme::muted());
    calendar->setPalette(palette);
    calendar->setFont(Theme::bodyFont());

    // Weekends read like the other days; the day names are muted captions.
    for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
        calendar->setWeekdayTextFormat(day, QTextCharFormat());
    QTextCharFormat header;
    header.setForeground(Theme::muted());
    header.setFont(Theme::overlineFont());
    calendar->setHeaderTextFormat(header);

    // The month header: canvas, ink captions, no blue.
    if (auto *bar = calendar->findChild<QWidget *>(QStringLiteral("qt_calendar_navigationbar"))) {
        // Found by its internal object name; if it is not found, the header keeps the calendar's
        // palette set above.
        QPalette barPalette = bar->palette();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            // Highlight is set to the canvas colour in every group, so the header's buttons show
            // no highlight colour.
            barPalette.setColor(group, QPalette::Highlight, Theme::canvas());
            barPalette.setColor(group, QPalette::Window, Theme::canvas());
            barPalette.setColor(group, QPalette::HighlightedText, Theme::ink());
            barPalette.setColor(group, QPalette::ButtonText, Theme::ink());
            barPalette.setColor(group, QPalette::WindowText, Theme::ink());
        }
        bar->setPalette(barPalette);
        for (QToolButton *button : bar->findChildren<QToolButton *>()) {
            button->setFont(Theme::labelFont());
            // Each tool button is given the palette directly, as well as the bar.
            button->setPalette(barPalette);
        }
    }
    // The day table, also found by its internal name, loses its frame.
    if (auto *days = calendar->findChild<QAbstractItemView *>(QStringLiteral("qt_calendar_calendarview")))
        days->setFrameShape(QFrame::NoFrame);
}
