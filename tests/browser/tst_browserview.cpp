/*
 * Shows a MediaBrowserView over a BrowserRig and checks what its widgets display. It covers the
 * loading view giving way to the list or the no-match text, the unlock hint's colour and layout,
 * the preset row scrolling sideways in a narrow window, and the bottom and filter bars turning
 * clicks and menu choices into state changes. Each test builds the view from the rig's library and
 * engine, shows it and calls appear() on its state. The view reacts through updates, so checks
 * after an action use QTRY_ macros, which spin the event loop until the expected value shows.
 * cleanup() restores the long hint delay after each test.
 */
#include "browser_fixture.h"

#include "browser/BottomBar.h"
#include "browser/FilterBar.h"
#include "browser/MediaBrowserView.h"
#include "browser/MenuCapsule.h"

#include "app/PillButton.h"
#include "app/SelectablePill.h"
#include "app/Spinner.h"
#include "app/SymbolImage.h"
#include "app/Theme.h"

#include "core/ByteCount.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextCharFormat>
#include <QWheelEvent>

namespace {

// Matches on exact action text; returns null when no action in the capsule's menu has that text.
QAction *menuItem(MenuCapsule *capsule, const QString &text)
{
    for (QAction *action : capsule->menu()->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

QColor textColour(const QLabel *label)
{
    // WindowText of the label's own palette is the role compared against the theme colours.
    return label->palette().color(QPalette::WindowText);
}

} // namespace

class TestBrowserView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs after every test, so the 100 ms delay set in unlockHintTurnsAccentWhenNothingArrives
    // does not carry over.
    void cleanup() { BrowserState::setLoadingHintDelay(std::chrono::milliseconds(10000)); }

    void loadingViewCountsUpThenGivesWayToTheList()
    {
        BrowserRig rig;
        QVERIFY(rig.bind());
        MediaBrowserView view(rig.library, rig.engine);
        view.resize(900, 600);
        view.show();
        view.state().appear();

        // Before any file arrives: the loading view, the reading text, "0 loaded" and a muted
        // hint.
        QCOMPARE(view.currentMainArea(), view.loadingView());
        QCOMPARE(view.loadingCountLabel()->text(), QStringLiteral("Library is being read \u2026"));
        QCOMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("0 loaded"));
        QCOMPARE(textColour(view.unlockHintLabel()), Theme::muted());

        rig.camera->addItems({rig.file(QStringLiteral("A.JPG"), false, 1500), rig.file(QStringLiteral("B.MOV"), true, 2500)});
        QVERIFY(rig.service.waitForIdle());
        QTRY_COMPARE(view.loadingCountLabel()->text(), QStringLiteral("2 items loaded \u2026"));
        QCOMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("2 loaded"));
        // The grid never shows while loading, also with files listed.
        QTRY_COMPARE(view.state().filtered().size(), 2);
        QCOMPARE(view.currentMainArea(), view.loadingView());

        // Completing the catalogue ends loading; the list appears and the count switches to the
        // "items" wording.
        rig.camera->completeCatalogue();
        QTRY_COMPARE(view.currentMainArea(), view.listArea());
        QCOMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("2 items"));

        // Both kinds off: the no-match text, and the digit 0.
        QTest::mouseClick(view.filterBar()->photosPill(), Qt::LeftButton);
        QTest::mouseClick(view.filterBar()->videosPill(), Qt::LeftButton);
        QTRY_COMPARE(view.currentMainArea(), view.noMatchLabel());
        QCOMPARE(view.noMatchLabel()->text(), QStringLiteral("No files match the current filter."));
        QCOMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("0 items"));
        // Turning videos back on shows B.MOV alone: "1 items".
        QTest::mouseClick(view.filterBar()->videosPill(), Qt::LeftButton);
        QTRY_COMPARE(view.filterBar()->countLabel()->text(), QStringLiteral("1 items"));
    }

    void unlockHintTurnsAccentWhenNothingArrives()
    {
        // Set before the rig is built so the accent colour arrives within QTRY's default wait.
        BrowserState::setLoadingHintDelay(std::chrono::milliseconds(100));
        BrowserRig rig;
        QVERIFY(rig.bind());
        MediaBrowserView view(rig.library, rig.engine);
        view.show();
        view.state().appear();
        QCOMPARE(textColour(view.unlockHintLabel()), Theme::muted());
        QTRY_COMPARE(textColour(view.unlockHintLabel()), Theme::accent());
        QVERIFY(view.unlockHint()->isVisible());
    }

    // The unlock hint is at most 420 wide and only as wide as its text, so
    // its symbol stands beside the centred text; the spinner is the regular size.
    void loadingViewHintHugsItsText()
    {
        BrowserRig rig;
        QVERIFY(rig.bind());
        MediaBrowserView view(rig.library, rig.engine);
        view.resize(900, 600);
        view.show();
        view.state().appear();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.currentMainArea(), view.loadingView());

        QWidget *hint = view.unlockHint();
        QLabel *text = view.unlockHintLabel();
        // The width limit the hint must keep.
        QVERIFY(hint->width() <= 420);
        // Centred in the loading view.
        const QPoint hintLeft = hint->mapTo(view.loadingView(), QPoint(0, 0));
        // The hint's centre is within one pixel of the loading view's centre.
        QVERIFY(qAbs(hintLeft.x() + hint->width() / 2 - view.loadingView()->width() / 2) <= 1);
        // The text wraps and is as wide as its longest line.
        const QRect wrapped = text->fontMetrics().boundingRect(QRect(0, 0, text->width(), 10000),
                                                               Qt::TextWordWrap | Qt::AlignCenter, text->text());
        QVERIFY(wrapped.height() > text->fontMetrics().height());
        QVERIFY2(text->width() - wrapped.width() <= 2,
                 qPrintable(QStringLiteral("%1 wide for %2 of text").arg(text->width()).arg(wrapped.width())));
        QVERIFY(text->height() >= wrapped.height());
        // The symbol right before it.
        const auto symbols = hint->findChildren<SymbolImage *>();
        QCOMPARE(symbols.size(), 1);
        // geometry().right() is x + width - 1, so subtracting one more leaves the number of pixels
        // between symbol and text.
        QCOMPARE(text->x() - symbols.first()->geometry().right() - 1, 6);

        const auto spinners = view.loadingView()->findChildren<Spinner *>();
        QCOMPARE(spinners.size(), 1);
        QCOMPARE(spinners.first()->size(), QSize(32, 32));
    }

    void narrowWindowScrollsThePresetsAndKeepsTheCapsule()
    {
        BrowserRig rig;
        MediaBrowserView view(rig.library, rig.engine);
        // 420 wide is too narrow for all the presets, so the row gets a horizontal scroll range.
        view.resize(420, 600);
        view.show();
        view.state().appear();
        FilterBar *filters = view.filterBar();
        QTRY_VERIFY(filters->presetRow()->horizontalScrollBar()->maximum() > 0);
        // The sort capsule and every pill keep their size hints instead of being squeezed.
        QCOMPARE(filters->sortMenu()->size(), filters->sortMenu()->sizeHint());
        for (SelectablePill *pill : filters->presetPills())
            QCOMPARE(pill->width(), pill->sizeHint().width());

        // An ordinary vertical wheel over the row scrolls it sideways, to the
        // last pill shown whole and back. (A pill passes the wheel on; a sent
        // event is not passed on, so it goes to the row's viewport.)
        QScrollBar *bar = filters->presetRow()->horizontalScrollBar();
        QWidget *rowView = filters->presetRow()->viewport();
        // Each step is a vertical delta of 120; a negative step moves the row right, a positive
        // one back left.
        const auto turn = [&](int steps) {
            const QPointF at = QRectF(rowView->rect()).center();
            QWheelEvent wheel(at, rowView->mapToGlobal(at), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(rowView, &wheel);
        };
        // At most 40 steps to reach the end, after which the last pill lies wholly inside the
        // viewport.
        for (int i = 0; i < 40 && bar->value() < bar->maximum(); ++i)
            turn(-1);
        QCOMPARE(bar->value(), bar->maximum());
        SelectablePill *last = filters->presetPills().last();
        QVERIFY(rowView->rect().contains(QRect(last->mapTo(rowView, QPoint(0, 0)), last->size())));
        for (int i = 0; i < 40 && bar->value() > 0; ++i)
            turn(1);
        QCOMPARE(bar->value(), 0);
    }

    void aLibraryNotLoadingShowsNoLoadingView()
    {
        // No bind or load: the view shows the no-match text rather than the loading view.
        BrowserRig rig;
        MediaBrowserView view(rig.library, rig.engine);
        view.show();
        view.state().appear();
        QCOMPARE(view.currentMainArea(), view.noMatchLabel());
    }

    void barsDriveTheState()
    {
        BrowserRig rig;
        ic::CameraItemList files;
        for (int i = 0; i < 12; ++i)
            files.push_back(rig.file(QStringLiteral("F%1.JPG").arg(i), false, 1000 + i, at(2024, 3, 1).addDays(i)));
        QVERIFY(rig.load(files));
        MediaBrowserView view(rig.library, rig.engine);
        view.resize(900, 600);
        view.show();
        view.state().appear();
        BottomBar *bar = view.bottomBar();
        FilterBar *filters = view.filterBar();

        QCOMPARE(bar->summaryText(), QStringLiteral("Nothing selected"));
        QVERIFY(!bar->deselectAllButton()->isEnabled());
        QVERIFY(!bar->transferButton()->isEnabled());
        QCOMPARE(filters->sortMenu()->text(), QStringLiteral("Sort: Newest first"));

        QTest::mouseClick(bar->selectAllButton(), Qt::LeftButton);
        QTRY_VERIFY(bar->transferButton()->isEnabled());
        QVERIFY(bar->deselectAllButton()->isEnabled());
        // 12 × 1000 + (0 + 1 + … + 11) = 12066 bytes.
        QCOMPARE(bar->summaryText(), QStringLiteral("12 selected \u00B7 ") + formatByteCount(12066));
        QCOMPARE(bar->summaryLabel()->text(), bar->summaryText());
        // Narrow: the buttons keep their captions, the summary moves whole to
        // a line of its own above them.
        view.resize(720, 600);
        QTRY_VERIFY(!bar->summaryInLine());
        QCOMPARE(bar->summaryLabel()->text(), bar->summaryText());
        QCOMPARE(bar->transferButton()->width(), bar->transferButton()->sizeHint().width());
        view.resize(900, 600);
        QTRY_VERIFY(bar->summaryInLine());
        QCOMPARE(bar->summaryLabel()->text(), bar->summaryText());

        // The top-N menu reads "Top 10" .. "Top 500" and re-sorts largest first.
        QStringList items;
        for (QAction *action : bar->topMenu()->menu()->actions())
            items << action->text();
        QCOMPARE(items, QStringList({"Top 10", "Top 20", "Top 50", "Top 100", "Top 500"}));
        // The ten largest are F2 … F11: 10 × 1000 + (2 + … + 11) = 10065 bytes; the sort switches
        // to largest first.
        menuItem(bar->topMenu(), QStringLiteral("Top 10"))->trigger();
        QTRY_COMPARE(bar->summaryText(), QStringLiteral("Top 10 selected \u00B7 ") + formatByteCount(10065));
        QCOMPARE(filters->sortMenu()->symbol(), QStringLiteral("arrow.down.to.line"));
        QCOMPARE(filters->sortMenu()->text(), QStringLiteral("Sort: Largest first"));

        // Another sort mode from the menu drops "Top".
        menuItem(filters->sortMenu(), QStringLiteral("Name A-Z"))->trigger();
        QTRY_COMPARE(bar->summaryText(), QStringLiteral("10 selected \u00B7 ") + formatByteCount(10065));
        QCOMPARE(filters->sortMenu()->symbol(), QStringLiteral("textformat"));

        // The custom row shows the dates the filter holds, and only for "custom".
        QVERIFY(!filters->customRangeRow()->isVisible());
        // The last preset pill selects the custom range.
        QTest::mouseClick(filters->presetPills().last(), Qt::LeftButton);
        QTRY_VERIFY(filters->customRangeRow()->isVisible());
        QCOMPARE(filters->fromPicker()->date(), view.state().filter().customFrom.date());
        QCOMPARE(filters->toPicker()->date(), view.state().filter().customTo.date());
        // Both pickers' calendars are in the palette: the chosen day in ink,
        // weekends like the other days, no week numbers.
        for (QDateEdit *picker : {filters->fromPicker(), filters->toPicker()}) {
            QVERIFY(picker->calendarPopup());
            QCalendarWidget *calendar = picker->calendarWidget();
            QCOMPARE(calendar->palette().color(QPalette::Highlight), Theme::ink());
            QCOMPARE(calendar->verticalHeaderFormat(), QCalendarWidget::NoVerticalHeader);
            for (Qt::DayOfWeek day : {Qt::Saturday, Qt::Sunday})
                QCOMPARE(calendar->weekdayTextFormat(day).foreground().style(), Qt::NoBrush);
            QCOMPARE(picker->palette().color(QPalette::Base), Theme::surface());
        }
        // A From after To is taken as it is; the range then matches nothing.
        filters->fromPicker()->setDate(QDate(2024, 3, 9));
        filters->toPicker()->setDate(QDate(2024, 3, 5));
        QTRY_COMPARE(filters->countLabel()->text(), QStringLiteral("0 items"));
        QCOMPARE(view.state().filter().customFrom.date(), QDate(2024, 3, 9));
        // 3 to 5 March covers F2, F3 and F4: "3 items".
        filters->fromPicker()->setDate(QDate(2024, 3, 3));
        QTRY_COMPARE(filters->countLabel()->text(), QStringLiteral("3 items"));
        // The first preset hides the custom row but keeps the custom dates in the filter.
        QTest::mouseClick(filters->presetPills().first(), Qt::LeftButton);
        QTRY_VERIFY(!filters->customRangeRow()->isVisible());
        QCOMPARE(view.state().filter().customFrom.date(), QDate(2024, 3, 3));

        QTest::mouseClick(bar->deselectAllButton(), Qt::LeftButton);
        QTRY_COMPARE(bar->summaryText(), QStringLiteral("Nothing selected"));
        // Dimmed buttons do nothing.
        QTest::mouseClick(bar->transferButton(), Qt::LeftButton);
        QVERIFY(!view.state().showOptions());
    }
};

QTEST_MAIN(TestBrowserView)
#include "tst_browserview.moc"
