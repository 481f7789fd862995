/*
 * Tests the transfer options sheet through its public accessors. Each SheetUnderTest builds the
 * sheet with a start callback that appends every TransferOptions it receives to a list, so a click
 * on Start can be checked by what it handed over. Folder modes are chosen by clicking their pills,
 * and custom names are committed as input-method events. The delete confirmation is answered
 * either by the static setNextDeleteAnswer hook or, when none is set, by a real DeleteAlert found
 * among the sheet's children. The folder chooser is replaced by a ChooserAnswer that records its
 * arguments and returns a fixed answer. cleanup resets both hooks and waits until no top-level
 * widget is left.
 */
#include "browser/DeleteAlert.h"
#include "browser/FolderChooser.h"
#include "browser/SwitchToggle.h"
#include "browser/TransferOptionsSheet.h"

#include "app/PillButton.h"
#include "app/Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

// Registered so that FolderMode and optional strings can serve as QTest data columns read back
// with QFETCH.
Q_DECLARE_METATYPE(FolderMode)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

// A sheet as the browser builds it, recording what it hands over.
struct SheetUnderTest {
    // Defaults to 3 items of 1,500,000 bytes. The start callback captures this and appends to
    // started, which is declared before sheet, so it is built first and destroyed last.
    explicit SheetUnderTest(qint64 count = 3, qint64 size = 1'500'000)
        : sheet(count, size, [this](const TransferOptions &options) { started.append(options); })
    {
        // Shown at once because isVisible on the sheet's children is false while the sheet itself
        // is hidden, and several checks depend on it.
        sheet.show();
    }

    void click(QAbstractButton *button) { QTest::mouseClick(button, Qt::LeftButton); }
    void chooseMode(FolderMode mode) { click(sheet.folderModePill(mode)); }
    void type(const QString &text)
    {
        // Committed as an input method does, so that any script can be typed.
        sheet.subfolderField()->clear();
        // The field is cleared first so the commit replaces earlier text instead of adding to it.
        // Committing an empty string therefore leaves the field empty.
        QInputMethodEvent typed;
        typed.setCommitString(text);
        QApplication::sendEvent(sheet.subfolderField(), &typed);
    }

    // Every options object the sheet hands to its start callback, in order. The tests count it to
    // tell whether Start went through.
    QList<TransferOptions> started;
    TransferOptionsSheet sheet;
};

// An answer the folder chooser gives once, and what it was asked.
struct ChooserAnswer {
    // Installs a process-wide chooser that counts its calls, keeps the parent, prompt and message
    // it was given, and returns the same answer every time. An empty optional stands for a
    // cancelled chooser.
    explicit ChooserAnswer(std::optional<QString> answer)
    {
        setFolderChooser([this, answer](QWidget *parent, const QString &prompt, const QString &message) {
            ++calls;
            this->parent = parent;
            this->prompt = prompt;
            this->message = message;
            return answer;
        });
    }
    // Clears the hook so no later test reaches a lambda that points at this destroyed object.
    ~ChooserAnswer() { setFolderChooser({}); }

    int calls = 0;
    QWidget *parent = nullptr;
    QString prompt;
    QString message;
};

// Scans all descendants, since findChildren is recursive by default, and returns the first
// DeleteAlert that is visible, or null. Hidden alerts left over from an earlier confirmation are
// skipped.
DeleteAlert *shownAlert(QWidget &sheet)
{
    for (DeleteAlert *alert : sheet.findChildren<DeleteAlert *>()) {
        if (alert->isVisible())
            return alert;
    }
    return nullptr;
}

} // namespace

class TestTransferOptionsSheet : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void opensWithDefaults();
    void countLine_data();
    void countLine();
    void optionsForEachMode_data();
    void optionsForEachMode();
    void customNameSurvivesModeChanges();
    void pillsFollowTheModeOrder();

    void deleteOffStartsAtOnce();
    void deleteConfirmationThroughHook_data();
    void deleteConfirmationThroughHook();
    void deleteConfirmationAlert();

    void folderChooser_data();
    void folderChooser();
    void cancelClosesWithoutResult();
    void longPathIsShortenedInTheMiddle();
};

void TestTransferOptionsSheet::cleanup()
{
    // Without this reset, an answer a test left unused would decide the next test's confirmation,
    // and a chooser hook would outlive its object.
    TransferOptionsSheet::setNextDeleteAnswer(std::nullopt);
    setFolderChooser({});
    // QTRY_VERIFY keeps the event loop running, so widgets scheduled for deletion are gone before
    // the next test starts.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void TestTransferOptionsSheet::opensWithDefaults()
{
    SheetUnderTest s;
    const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    // The expected destination is the first download location Qt reports, falling back to the home
    // path when the list is empty.
    QCOMPARE(s.sheet.destinationURL(), downloads.isEmpty() ? QDir::homePath() : downloads.first());
    QCOMPARE(s.sheet.pathText(), s.sheet.destinationURL());
    QCOMPARE(s.sheet.folderMode(), FolderMode::none);
    QVERIFY(!s.sheet.deleteAfter());
    QVERIFY(!s.sheet.deleteSwitch()->isChecked());
    QVERIFY(s.sheet.deleteWarning()->isHidden());
    QVERIFY(!s.sheet.subfolderField()->isVisible());
    QVERIFY(s.sheet.subfolderField()->text().isEmpty());
    QCOMPARE(s.sheet.subfolderField()->placeholderText(), QStringLiteral("e.g. iPhone-Import-May-2026"));
    QVERIFY(s.sheet.startButton()->isEnabled());
    QCOMPARE(s.sheet.startButton()->title(), QStringLiteral("Start transfer"));
    QCOMPARE(s.sheet.startButton()->systemImage(), std::optional<QString>(QStringLiteral("arrow.down")));
    QCOMPARE(s.sheet.startButton()->buttonStyle(), PillButton::Style::filled);
    QCOMPARE(s.sheet.cancelButton()->title(), QStringLiteral("Cancel"));
    QCOMPARE(s.sheet.cancelButton()->buttonStyle(), PillButton::Style::outlined);
    QCOMPARE(s.sheet.changeButton()->title(), QStringLiteral("Change …"));
    QCOMPARE(s.sheet.size(), QSize(580, 700));
    // Accepts either way of being modal: the dialog's modal flag, or window modality over its
    // parent.
    QVERIFY(s.sheet.isModal() || s.sheet.windowModality() == Qt::WindowModal);
}

void TestTransferOptionsSheet::countLine_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    // The count is not made singular for one item. Sizes use decimal units: 2,400,000 bytes is 2.4
    // MB and 734,500,000 is 734.5 MB. A size of zero reads "Zero KB".
    QTest::newRow("one file keeps the plural") << qint64(1) << qint64(2'400'000) << QStringLiteral("1 items · 2.4 MB");
    QTest::newRow("nothing") << qint64(0) << qint64(0) << QStringLiteral("0 items · Zero KB");
    QTest::newRow("many") << qint64(128) << qint64(734'500'000) << QStringLiteral("128 items · 734.5 MB");
}

void TestTransferOptionsSheet::countLine()
{
    QFETCH(qint64, count);
    QFETCH(qint64, size);
    SheetUnderTest s(count, size);
    QTEST(s.sheet.countText(), "text");

    // The browser's selection can change under the open sheet.
    s.sheet.setSelection(2, 999);
    // Calling setSelection on the open sheet rewrites the line. 999 bytes is below one kilobyte,
    // so it is shown in bytes.
    QCOMPARE(s.sheet.countText(), QStringLiteral("2 items · 999 bytes"));
}

void TestTransferOptionsSheet::optionsForEachMode_data()
{
    QTest::addColumn<FolderMode>("mode");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("canStart");
    QTest::addColumn<QString>("cleaned");

    // Outside the custom mode the field does not matter, but its cleaned text travels along.
    QTest::newRow("none, empty") << FolderMode::none << QString() << true << QString();
    QTest::newRow("year, text") << FolderMode::yearOnly << QStringLiteral("  May/2026 ") << true
                                << QStringLiteral("May2026");
    // The name cleans to nothing, yet Start stays enabled, because outside custom mode the name is
    // not required.
    QTest::newRow("year/month, only invalid") << FolderMode::yearMonth << QStringLiteral("???") << true << QString();

    QTest::newRow("custom, slash and spaces") << FolderMode::customSubfolder << QStringLiteral("  May/2026 ") << true
                                              << QStringLiteral("May2026");
    QTest::newRow("custom, colon and star") << FolderMode::customSubfolder << QStringLiteral("a:b*c") << true
                                            << QStringLiteral("abc");
    QTest::newRow("custom, inner space") << FolderMode::customSubfolder << QStringLiteral("Photos 2026") << true
                                         << QStringLiteral("Photos 2026");
    QTest::newRow("custom, backslash and bar") << FolderMode::customSubfolder << QStringLiteral("back\\slash|bar")
                                               << true << QStringLiteral("backslashbar");
    // The angles, quotes and question mark are removed, and then the trailing space is trimmed,
    // leaving "Trip".
    QTest::newRow("custom, quotes and angles") << FolderMode::customSubfolder << QStringLiteral("<\"Trip\"> ?")
                                               << true << QStringLiteral("Trip");
    QTest::newRow("custom, other scripts and punctuation")
        << FolderMode::customSubfolder << QStringLiteral("Été 2026 – Fotos.(1)") << true
        << QStringLiteral("Été 2026 – Fotos.(1)");
    QTest::newRow("custom, one letter") << FolderMode::customSubfolder << QStringLiteral("x") << true
                                        << QStringLiteral("x");

    // In custom mode Start is disabled whenever the cleaned name is empty. That covers an empty
    // field, blanks only, question marks only, or only the nine removed characters.
    QTest::newRow("custom, empty") << FolderMode::customSubfolder << QString() << false << QString();
    QTest::newRow("custom, spaces") << FolderMode::customSubfolder << QStringLiteral("   ") << false << QString();
    QTest::newRow("custom, question marks") << FolderMode::customSubfolder << QStringLiteral("???") << false
                                            << QString();
    QTest::newRow("custom, all nine") << FolderMode::customSubfolder << QStringLiteral("/\\:*?\"<>|") << false
                                      << QString();
}

void TestTransferOptionsSheet::optionsForEachMode()
{
    QFETCH(FolderMode, mode);
    QFETCH(QString, typed);
    QFETCH(bool, canStart);
    QFETCH(QString, cleaned);

    SheetUnderTest s;
    // Custom mode comes first because the field is only visible there. Switching modes afterwards
    // shows whether the typed text still travels with the other modes.
    s.chooseMode(FolderMode::customSubfolder);
    QVERIFY(s.sheet.subfolderField()->isVisible());
    s.type(typed);
    s.chooseMode(mode);
    QCOMPARE(s.sheet.folderMode(), mode);
    QCOMPARE(s.sheet.subfolderField()->isVisible(), mode == FolderMode::customSubfolder);
    QCOMPARE(s.sheet.startButton()->isEnabled(), canStart);

    // Clicked even when disabled. A disabled button emits no click, so started must stay empty.
    s.click(s.sheet.startButton());
    if (!canStart) {
        QVERIFY(s.started.isEmpty());
        return;
    }
    QCOMPARE(s.started.size(), 1);
    const TransferOptions &options = s.started.first();
    QCOMPARE(options.folderMode, mode);
    QCOMPARE(options.customSubfolderName, cleaned);
    QCOMPARE(options.destinationURL, TransferOptionsSheet::defaultDestinationURL());
    QVERIFY(!options.deleteFromDeviceAfterTransfer);
    // Handing over does not close the sheet or touch its state.
    QVERIFY(s.sheet.isVisible());
    // The field keeps the raw text as typed; only the handed-over copy is cleaned.
    QCOMPARE(s.sheet.customSubfolderName(), typed);
}

void TestTransferOptionsSheet::customNameSurvivesModeChanges()
{
    SheetUnderTest s;
    s.chooseMode(FolderMode::customSubfolder);
    s.type(QStringLiteral("Holiday"));
    // Hiding the field by leaving custom mode does not clear it; the same text is back when custom
    // mode returns.
    s.chooseMode(FolderMode::yearMonth);
    QVERIFY(!s.sheet.subfolderField()->isVisible());
    s.chooseMode(FolderMode::customSubfolder);
    QVERIFY(s.sheet.subfolderField()->isVisible());
    QCOMPARE(s.sheet.subfolderField()->text(), QStringLiteral("Holiday"));

    // Emptying the field disables the start; one letter enables it again.
    s.type(QString());
    QVERIFY(!s.sheet.startButton()->isEnabled());
    // Typed through key events this time rather than an input-method commit, so both paths
    // re-enable Start.
    QTest::keyClicks(s.sheet.subfolderField(), QStringLiteral("a"));
    QVERIFY(s.sheet.startButton()->isEnabled());
}

void TestTransferOptionsSheet::pillsFollowTheModeOrder()
{
    SheetUnderTest s;
    const QStringList labels{QStringLiteral("Directly in destination"), QStringLiteral("Subfolder per year"),
                             QStringLiteral("Subfolder year/month"), QStringLiteral("Custom subfolder name")};
    // Starts at -1 so that a first pill at y 0 still passes. Each later pill must sit strictly
    // below the one before, in allCases order.
    int previousTop = -1;
    int i = 0;
    for (FolderMode mode : allCases<FolderMode>()) {
        QAbstractButton *pill = s.sheet.folderModePill(mode);
        QVERIFY(pill);
        QCOMPARE(pill->text(), labels.at(i++));
        QVERIFY(pill->y() > previousTop);
        previousTop = pill->y();
        // As wide as the section, at least 38 high.
        QCOMPARE(pill->width(), s.sheet.width() - 48);
        QVERIFY(pill->height() >= 38);
    }

    // The chosen pill is ink, the others show the page through.
    s.chooseMode(FolderMode::yearOnly);
    // Converted to RGB32 so pixel() gives colours that compare with the theme colours whatever
    // format grab produced.
    const QImage image = s.sheet.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto pixelLeftOf = [&](FolderMode mode) {
        const QWidget *pill = s.sheet.folderModePill(mode);
        // Samples 8 pixels in from the pill's left edge at half its height, mapped into sheet
        // coordinates where the grab's pixels lie.
        const QPoint at = pill->mapTo(&s.sheet, QPoint(8, pill->height() / 2));
        return image.pixel(at);
    };
    QCOMPARE(QColor(pixelLeftOf(FolderMode::yearOnly)), Theme::ink());
    QCOMPARE(QColor(pixelLeftOf(FolderMode::none)), Theme::canvas());
}

void TestTransferOptionsSheet::deleteOffStartsAtOnce()
{
    SheetUnderTest s;
    // A refusing answer is installed to prove the sheet does not ask when delete is off. Had it
    // asked, started would stay empty.
    TransferOptionsSheet::setNextDeleteAnswer(false); // would refuse, were it asked
    s.click(s.sheet.startButton());
    QCOMPARE(s.started.size(), 1);
    QVERIFY(!s.started.first().deleteFromDeviceAfterTransfer);
    QVERIFY(!shownAlert(s.sheet));
}

void TestTransferOptionsSheet::deleteConfirmationThroughHook_data()
{
    QTest::addColumn<bool>("transferAndDelete");
    QTest::newRow("transfer and delete") << true;
    QTest::newRow("cancel") << false;
}

void TestTransferOptionsSheet::deleteConfirmationThroughHook()
{
    QFETCH(bool, transferAndDelete);
    SheetUnderTest s;
    s.click(s.sheet.deleteSwitch());
    QVERIFY(s.sheet.deleteAfter());
    QVERIFY(s.sheet.deleteWarning()->isVisible());

    // The hook answers the next confirmation only. true lets Start hand over options with the
    // delete flag set; false hands over nothing.
    TransferOptionsSheet::setNextDeleteAnswer(transferAndDelete);
    s.click(s.sheet.startButton());
    QCOMPARE(s.started.size(), transferAndDelete ? 1 : 0);
    if (transferAndDelete)
        QVERIFY(s.started.first().deleteFromDeviceAfterTransfer);
    // Either way the sheet stays with its choices.
    QVERIFY(!s.sheet.isConfirmingDelete());
    QVERIFY(s.sheet.isVisible());
    QVERIFY(s.sheet.deleteSwitch()->isChecked());

    // The hook answers once: switching off again starts without asking.
    s.click(s.sheet.deleteSwitch());
    QVERIFY(s.sheet.deleteWarning()->isHidden());
    s.click(s.sheet.startButton());
    // One more handover without a question: 2 in all after a true answer, 1 after a false one.
    QCOMPARE(s.started.size(), transferAndDelete ? 2 : 1);
    QVERIFY(!s.started.last().deleteFromDeviceAfterTransfer);
}

// The alert: its emphasised title over the message; "Cancel" first, then
// the destructive "Transfer and delete", drawn in red; Return and Escape
// cancel; only the destructive action starts the run.
void TestTransferOptionsSheet::deleteConfirmationAlert()
{
    SheetUnderTest s;
    s.click(s.sheet.deleteSwitch());

    // No hook is set here, because cleanup reset it, so Start shows the real alert. QTRY allows it
    // to appear after pending events.
    s.click(s.sheet.startButton());
    DeleteAlert *alert = nullptr;
    QTRY_VERIFY((alert = shownAlert(s.sheet)));
    QVERIFY(s.sheet.isConfirmingDelete());
    QCOMPARE(alert->titleLabel()->text(), QStringLiteral("Really delete from device?"));
    QCOMPARE(alert->messageLabel()->text(),
             QStringLiteral("Files will be permanently removed from your iPhone/iPad after successful transfer."));
    // The title must be heavier and larger than the message.
    QVERIFY(alert->titleLabel()->font().weight() > alert->messageLabel()->font().weight());
    QVERIFY(alert->titleLabel()->font().pixelSize() > alert->messageLabel()->font().pixelSize());
    // Both texts whole.
    for (QLabel *label : {alert->titleLabel(), alert->messageLabel()})
        QVERIFY(label->height() >= label->heightForWidth(label->width()));

    PillButton *cancel = alert->cancelButton();
    PillButton *destroy = alert->destructiveButton();
    QCOMPARE(cancel->title(), QStringLiteral("Cancel"));
    QCOMPARE(destroy->title(), QStringLiteral("Transfer and delete"));
    QCOMPARE(cancel->shownCaption(), cancel->title());
    QCOMPARE(destroy->shownCaption(), destroy->title());
    // Cancel sits strictly left of the destructive button, with no overlap.
    QVERIFY(cancel->geometry().right() < destroy->geometry().left());
    QCOMPARE(cancel->buttonStyle(), PillButton::Style::outlined);
    const QImage drawn = destroy->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The sample is taken 3 pixels below the top at the middle column, inside the red fill. The
    // centre of Cancel must not be red.
    QCOMPARE(QColor(drawn.pixel(drawn.width() / 2, 3)), Theme::standardRed());
    const QImage plain = cancel->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QVERIFY(QColor(plain.pixel(plain.width() / 2, plain.height() / 2)) != Theme::standardRed());

    // Return does not delete.
    QTest::keyClick(alert, Qt::Key_Return);
    // Return closes the alert as a cancel: nothing starts and the sheet leaves its confirming
    // state.
    QTRY_VERIFY(!shownAlert(s.sheet));
    QVERIFY(s.started.isEmpty());
    QVERIFY(!s.sheet.isConfirmingDelete());

    // Second round: the Cancel button behaves like Return and leaves the delete switch on.
    s.click(s.sheet.startButton());
    QTRY_VERIFY((alert = shownAlert(s.sheet)));
    QTest::mouseClick(alert->cancelButton(), Qt::LeftButton);
    QTRY_VERIFY(!shownAlert(s.sheet));
    QVERIFY(s.started.isEmpty());
    QVERIFY(!s.sheet.isConfirmingDelete());
    QVERIFY(s.sheet.deleteSwitch()->isChecked());

    s.click(s.sheet.startButton());
    QTRY_VERIFY((alert = shownAlert(s.sheet)));
    // Third round: only the destructive button starts the run, exactly once, with the delete flag
    // set.
    QTest::mouseClick(alert->destructiveButton(), Qt::LeftButton);
    QTRY_COMPARE(s.started.size(), 1);
    QVERIFY(s.started.first().deleteFromDeviceAfterTransfer);
    QVERIFY(!s.sheet.isConfirmingDelete());
}

void TestTransferOptionsSheet::folderChooser_data()
{
    QTest::addColumn<std::optional<QString>>("answer");
    QTest::addColumn<bool>("changes");
    // Three answers: a folder replaces the destination, while a cancelled chooser and an empty
    // folder both keep the old one.
    QTest::newRow("chosen") << std::optional<QString>(QStringLiteral("/media/anna/SSD/Imports")) << true;
    QTest::newRow("cancelled") << std::optional<QString>() << false;
    QTest::newRow("no folder") << std::optional<QString>(QString()) << false;
}

void TestTransferOptionsSheet::folderChooser()
{
    QFETCH(std::optional<QString>, answer);
    QFETCH(bool, changes);
    SheetUnderTest s;
    const QString before = s.sheet.destinationURL();

    ChooserAnswer chooser(answer);
    s.click(s.sheet.changeButton());
    // One click opens the chooser once, parented to the sheet, with the fixed prompt and message.
    QCOMPARE(chooser.calls, 1);
    QCOMPARE(chooser.parent, &s.sheet);
    QCOMPARE(chooser.prompt, QStringLiteral("Choose"));
    QCOMPARE(chooser.message, QStringLiteral("Choose a destination folder (e.g. on an external drive)"));

    // answer is dereferenced only when changes is true; only the "chosen" row sets that, and it
    // holds a value.
    const QString expected = changes ? *answer : before;
    QCOMPARE(s.sheet.destinationURL(), expected);
    QCOMPARE(s.sheet.pathText(), expected);
    s.click(s.sheet.startButton());
    QCOMPARE(s.started.size(), 1);
    // Start hands over the same destination that the path label shows.
    QCOMPARE(s.started.first().destinationURL, expected);
}

void TestTransferOptionsSheet::cancelClosesWithoutResult()
{
    SheetUnderTest s;
    s.chooseMode(FolderMode::yearOnly);
    // The spy counts rejected emissions. Cancel must reject once, hide the sheet and hand over
    // nothing.
    QSignalSpy rejected(&s.sheet, &QDialog::rejected);
    s.click(s.sheet.cancelButton());
    QCOMPARE(rejected.size(), 1);
    QVERIFY(!s.sheet.isVisible());
    QVERIFY(s.started.isEmpty());

    // A new sheet starts from the defaults again.
    SheetUnderTest again;
    // A mode chosen on one sheet does not carry over to the next one, which opens at none again.
    QCOMPARE(again.sheet.folderMode(), FolderMode::none);
}

void TestTransferOptionsSheet::longPathIsShortenedInTheMiddle()
{
    SheetUnderTest s;
    // The path holds a run of 40 letters so it is far wider than the path label.
    const QString path = QStringLiteral("/media/anna/An External Drive With A Long Name/") + QString(40, u'x')
        + QStringLiteral("/Imports/iPhone/2026/May/End");
    ChooserAnswer chooser(path);
    s.click(s.sheet.changeButton());
    QCOMPARE(s.sheet.destinationURL(), path);

    const QString shown = s.sheet.pathText();
    // The label shows the path shortened with one ellipsis.
    QVERIFY2(shown.contains(u'…') && shown.size() < path.size(), qPrintable(shown));
    const qsizetype cut = shown.indexOf(u'…');
    // The ellipsis is neither first nor last, so both a head and a tail of the path remain
    // visible.
    QVERIFY(cut > 0 && cut < shown.size() - 1);
    // The head must be a prefix of the full path and the tail a suffix, so the cut was made in the
    // middle.
    QVERIFY(path.startsWith(shown.left(cut)));
    QVERIFY(path.endsWith(shown.mid(cut + 1)));
    // The button keeps its full size beside it.
    QCOMPARE(s.sheet.changeButton()->size(), s.sheet.changeButton()->sizeHint());
}

QTEST_MAIN(TestTransferOptionsSheet)
#include "tst_transferoptionssheet.moc"
