#include "transfer_fixture.h"

#include "core/Logging.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QTest>

#include <atomic>

using ic::sim::DeleteOutcome;
using ic::sim::FileSpec;

Q_DECLARE_METATYPE(DeleteOutcome)

namespace {

struct LogEntry {
    QtMsgType type;
    QString category;
    QString message;
};

// Collects every message of the zelk.* categories while it lives; the
// handler runs on whichever thread logs.
class LogCapture {
public:
    LogCapture()
    {
        current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        current = nullptr;
    }

    QList<LogEntry> entries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }

    QStringList messages(QtMsgType type) const
    {
        QStringList out;
        for (const LogEntry &e : entries()) {
            if (e.type == type && e.category == QLatin1String("zelk.transfer"))
                out.append(e.message);
        }
        return out;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogCapture *self = current;
        if (!self || !context.category || !QByteArray(context.category).startsWith("zelk.")) {
            if (self && self->m_previous)
                self->m_previous(type, context, message);
            return;
        }
        QMutexLocker lock(&self->m_mutex);
        self->m_entries.append({type, QString::fromLatin1(context.category), message});
    }

    static inline std::atomic<LogCapture *> current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<LogEntry> m_entries;
};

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
};

void TestTransferLog::cleanup()
{
    QLoggingCategory::setFilterRules(QString());
}

void TestTransferLog::outcomesReachTheLog_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<DeleteOutcome>("outcome");
    // Texts each warning must hold (the file's name, the device's own error);
    // empty: the run must log no warning at all.
    QTest::addColumn<QStringList>("warningHolds");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("saved, kept") << "keep" << DeleteOutcome::Confirm << QStringList{} << false;
    QTest::newRow("saved, deleted") << "" << DeleteOutcome::Confirm << QStringList{} << true;
    QTest::newRow("download error") << "download error" << DeleteOutcome::Confirm
                                    << QStringList{"LOG.JPG", "The card reader went away."} << false;
    QTest::newRow("gone from the device") << "gone" << DeleteOutcome::Confirm << QStringList{"LOG.JPG"} << false;
    QTest::newRow("delete failed") << "" << DeleteOutcome::Fail << QStringList{"LOG.JPG"} << false;
    QTest::newRow("delete refused") << "" << DeleteOutcome::Refuse << QStringList{"LOG.JPG"} << false;
    QTest::newRow("device locked") << "locked" << DeleteOutcome::Confirm << QStringList{"LOG.JPG"} << false;
}

void TestTransferLog::outcomesReachTheLog()
{
    QFETCH(QString, setup);
    QFETCH(DeleteOutcome, outcome);
    QFETCH(QStringList, warningHolds);
    QFETCH(bool, deleted);

    QLoggingCategory::setFilterRules(QStringLiteral("zelk.transfer.info=true"));
    TransferRig rig;
    FileSpec s = spec("LOG.JPG", "logged bytes");
    if (setup == "download error")
        s.downloadError = QStringLiteral("The card reader went away.");
    auto file = rig.addFile(s);
    QVERIFY(rig.bind());
    const MediaItem item = rig.itemFor(file);
    rig.camera->setDeleteOutcome(outcome);
    if (setup == "gone")
        rig.camera->removeItems({file});
    if (setup == "locked")
        rig.camera->setLocked(true);
    QVERIFY(rig.service.waitForIdle());

    DiagnosticCapture diagnostics;
    LogCapture log;
    QVERIFY(rig.run({item}, rig.options(setup != "keep")));
    QVERIFY(rig.service.waitForIdle());

    const QStringList warnings = log.messages(QtWarningMsg);
    if (warningHolds.isEmpty()) {
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));
    } else {
        QCOMPARE(warnings.size(), 1);
        for (const QString &text : warningHolds)
            QVERIFY2(warnings.first().contains(text), qPrintable(warnings.first()));
    }

    // Every delete line reaches the log with the very text it has on standard
    // output, in the same order.
    const QStringList infos = log.messages(QtInfoMsg);
    QStringList deleteLines;
    for (const QString &line : infos) {
        if (line.startsWith(QLatin1String("[Zelk DELETE]")))
            deleteLines.append(line);
    }
    QCOMPARE(deleteLines, diagnostics.lines());
    QCOMPARE(infos.size() - deleteLines.size(), deleted ? 1 : 0);
    if (deleted)
        QVERIFY(infos.last().contains(QLatin1String("LOG.JPG")));
}

// Without a rule the category shows warnings only, so each delete line is
// written once, to standard output, and not again to the log.
void TestTransferLog::deleteLinesStaySingleByDefault()
{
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

    QCOMPARE(diagnostics.lines().size(), 3);
    QVERIFY(log.messages(QtInfoMsg).isEmpty());
    QCOMPARE(log.messages(QtWarningMsg).size(), 1);
}

QTEST_GUILESS_MAIN(TestTransferLog)
#include "tst_transferlog.moc"
