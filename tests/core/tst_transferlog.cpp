/*
 * Qt Test cases that drive one transfer run through TransferRig and check what reaches the log
 * against what DiagnosticCapture collects from standard output. LogCapture reads log lines back by
 * category, level and text. Each test sets its own logging filter rules, builds a rig, adds files,
 * binds, sets how the camera behaves and waits for the service to go idle. Only then does it start
 * both captures, so lines from binding stay out of them. cleanup runs after every test function
 * and replaces the rules, so a test that relies on the category's default levels does not inherit
 * another test's rules.
 */
#include "transfer_fixture.h"

#include "log_capture.h"

#include "core/Logging.h"

#include <QLoggingCategory>
#include <QTest>

using ic::sim::DeleteOutcome;
using ic::sim::FileSpec;

// Lets the enum travel through the QVariant cells of QTest's data table, as
// addColumn<DeleteOutcome> and QFETCH need.
Q_DECLARE_METATYPE(DeleteOutcome)

namespace {

const QString Transfer = QStringLiteral("zelk.transfer");

// Only name and content are set; every other FileSpec field keeps its default, and callers set
// downloadError on the returned copy when a case needs a failed download.
FileSpec spec(const QString &name, const QByteArray &content)
{
    FileSpec s;
    s.name = name;
    s.content = content;
    return s;
}

} // namespace

class TestTransferLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void outcomesReachTheLog_data();
    void outcomesReachTheLog();
    void deleteLinesStaySingleByDefault();
    void runLineCountsFilesBytesAndFailures();
    void catalogueReadIsLogged();
};

void TestTransferLog::cleanup()
{
    QLoggingCategory::setFilterRules(QString());
}

// Each row gives a setup keyword that the test body turns into rig state, the camera's answer to a
// delete, and the expected log. Only "keep" passes false to rig.options, and its row expects the
// file saved but not deleted. The empty setup passes true and, with Confirm, is the only row
// expecting a deletion.
void TestTransferLog::outcomesReachTheLog_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<DeleteOutcome>("outcome");
    // Texts each warning must hold (the file's name, the device's own error);
    // empty: the run must log no warning at all.
    QTest::addColumn<QStringList>("warningHolds");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("saved, kept") << "keep" << DeleteOutcome::Confirm << QStringList{} << true << false;
    QTest::newRow("saved, deleted") << "" << DeleteOutcome::Confirm << QStringList{} << true << true;
    // Both texts must appear: the file's name and the downloadError the test body gives the file
    // for this setup.
    QTest::newRow("download error") << "download error" << DeleteOutcome::Confirm
                                    << QStringList{"LOG.JPG", "The card reader went away."} << false << false;
    // The file is removed from the camera after its item is taken, so the run asks for an item the
    // camera no longer lists.
    QTest::newRow("gone from the device") << "gone" << DeleteOutcome::Confirm << QStringList{"LOG.JPG"} << false
                                          << false;
    // Fail and Refuse both leave the file saved: the delete that does not go through costs one
    // warning but is not counted among the run's failures.
    QTest::newRow("delete failed") << "" << DeleteOutcome::Fail << QStringList{"LOG.JPG"} << true << false;
    QTest::newRow("delete refused") << "" << DeleteOutcome::Refuse << QStringList{"LOG.JPG"} << true << false;
    QTest::newRow("device locked") << "locked" << DeleteOutcome::Confirm << QStringList{"LOG.JPG"} << true << false;
}

// With every level of every category on, a run logs one information line
// (the run's), a debug line per file saved and per file deleted, and a
// warning per failure; the delete lines of standard output stay out of the log.
void TestTransferLog::outcomesReachTheLog()
{
    QFETCH(QString, setup);
    QFETCH(DeleteOutcome, outcome);
    QFETCH(QStringList, warningHolds);
    QFETCH(bool, saved);
    QFETCH(bool, deleted);

    // Every level of every category under the app's prefix is on, so info and debug lines are
    // captured alongside warnings.
    QLoggingCategory::setFilterRules(QStringLiteral("zelk.*=true"));
    TransferRig rig;
    FileSpec s = spec("LOG.JPG", "logged bytes");
    if (setup == "download error")
        s.downloadError = QStringLiteral("The card reader went away.");
    auto file = rig.addFile(s);
    QVERIFY(rig.bind());
    // Taken before the "gone" setup removes the file, so the item still refers to it.
    const MediaItem item = rig.itemFor(file);
    rig.camera->setDeleteOutcome(outcome);
    if (setup == "gone")
        rig.camera->removeItems({file});
    if (setup == "locked")
        rig.camera->setLocked(true);
    // Work started by binding and by the setup finishes before the captures exist, keeping its
    // lines out of them.
    QVERIFY(rig.service.waitForIdle());

    DiagnosticCapture diagnostics;
    LogCapture log;
    QVERIFY(rig.run({item}, rig.options(setup != "keep")));
    QVERIFY(rig.service.waitForIdle());

    const QStringList warnings = log.messages(Transfer, QtWarningMsg);
    if (warningHolds.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        for (const QString &text : warningHolds)
            QVERIFY2(warnings.first().contains(text), qPrintable(warnings.first()));
    }

    // Each delete line goes to standard output once, and never to the log.
    QStringList stdoutLines = diagnostics.lines();
    // removeDuplicates returns how many lines it dropped; zero means no standard-output line was
    // written twice.
    QCOMPARE(stdoutLines.removeDuplicates(), 0);
    for (const LogCapture::Entry &entry : log.entries())
        QVERIFY2(!entry.message.contains(QLatin1String("[Zelk DELETE]")), qPrintable(entry.message));

    // Exactly one information line, the run's summary. Worked case: the "delete failed" row has
    // saved true, so the line must hold "1 saved" and "0 failed".
    const QStringList infos = log.messages(Transfer, QtInfoMsg);
    QCOMPARE(infos.size(), 1);
    QVERIFY2(infos.first().startsWith(QLatin1String("run ended")), qPrintable(infos.first()));
    QVERIFY2(infos.first().contains(QStringLiteral("%1 saved").arg(saved ? 1 : 0)), qPrintable(infos.first()));
    QVERIFY2(infos.first().contains(QStringLiteral("%1 failed").arg(saved ? 0 : 1)), qPrintable(infos.first()));

    // The third argument keeps only the debug lines holding this text; one per saved file, naming
    // it.
    const QStringList savedLines = log.messages(Transfer, QtDebugMsg, QStringLiteral("saved "));
    QCOMPARE(savedLines.size(), saved ? 1 : 0);
    if (saved)
        QVERIFY2(savedLines.first().contains(QLatin1String("LOG.JPG")), qPrintable(savedLines.first()));
    const QStringList deletedLines = log.messages(Transfer, QtDebugMsg, QStringLiteral("deleted from the device"));
    QCOMPARE(deletedLines.size(), deleted ? 1 : 0);
    if (deleted)
        QVERIFY2(deletedLines.first().contains(QLatin1String("LOG.JPG")), qPrintable(deletedLines.first()));
}

// Without a rule the category shows warnings only, so each delete line is
// written once, to standard output, and not again to the log.
void TestTransferLog::deleteLinesStaySingleByDefault()
{
    // These defaults hold only with no rules set, which cleanup ensures when another test ran
    // first.
    QVERIFY(lcTransfer().isWarningEnabled());
    QVERIFY(!lcTransfer().isInfoEnabled());
    QVERIFY(!lcTransfer().isDebugEnabled());

    TransferRig rig;
    rig.camera->setDeleteOutcome(DeleteOutcome::Fail);
    auto file = rig.addFile(spec("ONCE.JPG", "once"));
    QVERIFY(rig.bind());
    DiagnosticCapture diagnostics;
    LogCapture log;
    QVERIFY(rig.run({rig.itemFor(file)}, rig.options(true)));
    QVERIFY(rig.service.waitForIdle());

    // One file with a failed delete gives exactly three standard-output lines, while the log keeps
    // just the warning.
    QCOMPARE(diagnostics.lines().size(), 3);
    QVERIFY(log.messages(Transfer, QtInfoMsg).isEmpty());
    QCOMPARE(log.messages(Transfer, QtWarningMsg).size(), 1);
}

// The run's line counts every file of the run and the bytes of those saved.
void TestTransferLog::runLineCountsFilesBytesAndFailures()
{
    // Only the info level of the transfer category is on, which is all the run line needs.
    QLoggingCategory::setFilterRules(QStringLiteral("zelk.transfer.info=true"));
    TransferRig rig;
    // Sizes 1000, 20 and 300: B.JPG fails to download, so the saved bytes are 1000 + 300 = 1300,
    // and with every delete failing none is deleted from the device.
    auto first = rig.addFile(spec("A.JPG", QByteArray(1000, 'a')));
    FileSpec broken = spec("B.JPG", QByteArray(20, 'b'));
    broken.downloadError = QStringLiteral("The card reader went away.");
    auto second = rig.addFile(broken);
    auto third = rig.addFile(spec("C.JPG", QByteArray(300, 'c')));
    QVERIFY(rig.bind());
    rig.camera->setDeleteOutcome(DeleteOutcome::Fail);

    DiagnosticCapture diagnostics;
    LogCapture log;
    QVERIFY(rig.run(rig.itemsFor({first, second, third}), rig.options(true)));
    QVERIFY(rig.service.waitForIdle());

    const QStringList infos = log.messages(Transfer, QtInfoMsg);
    QCOMPARE(infos.size(), 1);
    const QString line = infos.first();
    for (const char *part : {"3 files", "2 saved (1300 bytes)", "1 failed", "0 deleted from the device"})
        QVERIFY2(line.contains(QLatin1String(part)), qPrintable(line));
}

// Reading a device's catalogue logs how many files it holds, once.
void TestTransferLog::catalogueReadIsLogged()
{
    QLoggingCategory::setFilterRules(QStringLiteral("zelk.catalogue.info=true"));
    TransferRig rig;
    for (const char *name : {"A.JPG", "B.JPG", "C.MOV"})
        rig.addFile(spec(name, name));
    // Started before bind, since the catalogue is read while binding.
    LogCapture log;
    QVERIFY(rig.bind());
    QVERIFY(rig.service.waitForIdle());

    const QStringList infos = log.messages(QStringLiteral("zelk.catalogue"), QtInfoMsg);
    QCOMPARE(infos.size(), 1);
    QVERIFY2(infos.first().contains(QLatin1String("3 files")), qPrintable(infos.first()));
    // The expected text is the device's persistent ID, or "?" when the camera has none.
    QVERIFY2(infos.first().contains(rig.camera->persistentIDString().value_or(QStringLiteral("?"))),
             qPrintable(infos.first()));
}

// Runs the cases under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestTransferLog)
#include "tst_transferlog.moc"
