#include "app_fixture.h"

#include "app/Style.h"
#include "app/Theme.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>

// The controls that Qt draws itself, under the window's style.
class TestStyle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { Style::apply(); }

    // A scroll bar is a capsule handle that stands out from the page, on no
    // track and with no arrow buttons: the handle runs the bar's whole length.
    void scrollBarIsAHandleOnly_data()
    {
        QTest::addColumn<Qt::Orientation>("orientation");
        QTest::newRow("vertical") << Qt::Vertical;
        QTest::newRow("horizontal") << Qt::Horizontal;
    }

    void scrollBarIsAHandleOnly()
    {
        QFETCH(Qt::Orientation, orientation);
        QWidget page;
        Theme::fillBackground(&page, Theme::canvas());
        auto *bar = new QScrollBar(orientation, &page);
        const int extent = bar->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, bar);
        bar->setGeometry(orientation == Qt::Vertical ? QRect(0, 0, extent, 300) : QRect(0, 0, 300, extent));
        bar->setRange(0, 200);
        bar->setPageStep(100);
        page.resize(bar->size());
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        QStyleOptionSlider option;
        option.initFrom(bar);
        option.orientation = orientation;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.pageStep = bar->pageStep();
        option.singleStep = bar->singleStep();
        option.sliderPosition = 0;
        option.sliderValue = 0;
        option.subControls = QStyle::SC_All;
        for (QStyle::SubControl arrow : {QStyle::SC_ScrollBarAddLine, QStyle::SC_ScrollBarSubLine})
            QVERIFY(bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, arrow, bar).isEmpty());
        const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        // A third of the length for a page of a third, from the very start.
        QCOMPARE(orientation == Qt::Vertical ? handle.top() : handle.left(), 0);
        QCOMPARE(orientation == Qt::Vertical ? handle.height() : handle.width(), 100);

        const QImage image = snapshot(page);
        const QPoint inHandle = orientation == Qt::Vertical ? QPoint(extent / 2, 50) : QPoint(50, extent / 2);
        const QPoint onTrack = orientation == Qt::Vertical ? QPoint(extent / 2, 250) : QPoint(250, extent / 2);
        const QPoint end = orientation == Qt::Vertical ? QPoint(extent / 2, 297) : QPoint(297, extent / 2);
        QVERIFY(nearColour(image.pixel(onTrack), Theme::canvas().rgb()));
        QVERIFY(nearColour(image.pixel(end), Theme::canvas().rgb()));
        // The handle reads against the page.
        QVERIFY2(QColor(image.pixel(inHandle)).lightness() < Theme::canvas().lightness() - 60,
                 qPrintable(QColor(image.pixel(inHandle)).name()));
        // Its ends are rounded: the corner of its box is page.
        QVERIFY(nearColour(image.pixel(0, 0), Theme::canvas().rgb()));
    }

    // A date field is a capsule like the pills beside it: a hairline outline
    // on the surface colour, the page showing at its rounded corners, and a
    // chevron in ink; its calendar has a canvas header with chevrons and
    // draws weekends like the other days.
    void dateFieldAndItsCalendar()
    {
        QWidget page;
        Theme::fillBackground(&page, Theme::canvas());
        auto *column = new QVBoxLayout(&page);
        auto *field = new QDateEdit(QDate(2026, 5, 16), &page);
        field->setCalendarPopup(true);
        QPalette palette = field->palette();
        palette.setColor(QPalette::Base, Theme::surface());
        field->setPalette(palette);
        Style::dressCalendar(field->calendarWidget());
        column->addWidget(field);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(field->height(), Style::kFieldHeight);

        const QImage image = field->grab().toImage().convertToFormat(QImage::Format_RGB32);

        QVERIFY(nearColour(image.pixel(0, 0), Theme::canvas().rgb()));
        // The outline: darker than the fill, the hairline's half inside.
        for (int y : {0, image.height() - 1})
            QVERIFY(QColor(image.pixel(image.width() / 2, y)).lightness() < Theme::surface().lightness() - 4);
        QVERIFY(nearColour(image.pixel(field->height() / 2, 3), Theme::surface().rgb()));
        // The chevron: ink in the trailing part.
        bool inked = false;
        for (int x = image.width() - 30; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y)
                inked = inked || QColor(image.pixel(x, y)).lightness() < 80;
        }
        QVERIFY(inked);

        // A click on the chevron opens the calendar.
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 16, field->height() / 2));
        QTRY_VERIFY(field->calendarWidget()->isVisible());
        field->calendarWidget()->window()->hide();

        QCalendarWidget *calendar = field->calendarWidget();
        for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday}) {
            const QBrush foreground = calendar->weekdayTextFormat(day).foreground();
            QVERIFY(foreground.style() == Qt::NoBrush || foreground.color() == Theme::ink());
        }
        QCOMPARE(calendar->palette().color(QPalette::Highlight), Theme::ink());
        auto *header = calendar->findChild<QWidget *>(QStringLiteral("qt_calendar_navigationbar"));
        QVERIFY(header);
        calendar->resize(calendar->sizeHint());
        const QImage shown = calendar->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(nearColour(shown.pixel(header->geometry().center().x(), header->geometry().top() + 2),
                           Theme::canvas().rgb()));
        for (QToolButton *arrow : header->findChildren<QToolButton *>()) {
            if (arrow->objectName() == QLatin1String("qt_calendar_prevmonth")
                || arrow->objectName() == QLatin1String("qt_calendar_nextmonth"))
                QVERIFY(!arrow->icon().isNull());
        }
    }
};

QTEST_MAIN(TestStyle)
#include "tst_style.moc"
