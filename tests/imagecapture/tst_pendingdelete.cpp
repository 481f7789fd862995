#include "imagecapture/gphoto/PendingDelete.h"

#include <QTest>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using ic::gphoto::PendingDelete;

namespace {

class NamedFile : public ic::CameraFile {
public:
    explicit NamedFile(QString name) : m_name(std::move(name)) {}
    std::optional<QString> name() const override { return m_name; }
    std::shared_ptr<ic::CameraFolder> parentFolder() const override { return {}; }
    std::optional<QString> uti() const override { return std::nullopt; }
    qint64 fileSize() const override { return 0; }
    std::optional<QDateTime> creationDate() const override { return std::nullopt; }
    void requestThumbnailData(ic::ThumbnailCompletion) override {}
    void requestDownload(const ic::DownloadOptions &, ic::DownloadCompletion) override {}

private:
    QString m_name;
};

// How the worker answered for a file before the watchdog came.
enum Answer { None, Deleted, Kept };

// A request for files "a", "b", "c", and what it told its caller.
struct Request {
    std::vector<std::shared_ptr<ic::CameraFile>> files{std::make_shared<NamedFile>(QStringLiteral("a")),
                                                       std::make_shared<NamedFile>(QStringLiteral("b")),
                                                       std::make_shared<NamedFile>(QStringLiteral("c"))};
    int completions = 0;
    int failureReports = 0;
    ic::DeleteResult result;
    ic::DeleteFailures failures;
    PendingDelete pending{files,
                          [this](const ic::DeleteFailures &reported) {
                              ++failureReports;
                              failures = reported;
                          },
                          [this](const ic::DeleteResult &answered, std::optional<ic::Error>) {
                              ++completions;
                              result = answered;
                          }};

    // The names of the items, in order, as "a,b".
    static QString names(const ic::CameraItemList &items)
    {
        QStringList names;
        for (const auto &item : items)
            names.append(item->name().value_or(QString()));
        return names.join(u',');
    }
    QString failureText() const
    {
        QStringList parts;
        for (const auto &[reason, item] : failures)
            parts.append(item->name().value_or(QString()) + u'=' + reason);
        return parts.join(u',');
    }
};

} // namespace

class TestPendingDelete : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The watchdog answers for the whole request: what the worker answered
    // stands, and every file it had not reached fails with the watchdog's
    // reason, each once.
    void watchdogAnswersForTheRest_data()
    {
        QTest::addColumn<QList<int>>("answers"); // per file: Answer
        QTest::addColumn<QString>("successful");
        QTest::addColumn<QString>("failed");
        QTest::addColumn<QString>("reasons");

        QTest::newRow("none answered") << QList<int>{None, None, None} << "" << "a,b,c" << "a=late,b=late,c=late";
        QTest::newRow("first deleted") << QList<int>{Deleted, None, None} << "a" << "b,c" << "b=late,c=late";
        QTest::newRow("one kept, one deleted")
            << QList<int>{Kept, Deleted, None} << "b" << "a,c" << "a=refused,c=late";
        QTest::newRow("all answered, not yet finished")
            << QList<int>{Deleted, Kept, Deleted} << "a,c" << "b" << "b=refused";
    }
    void watchdogAnswersForTheRest()
    {
        QFETCH(QList<int>, answers);
        Request request;
        {
            PendingDelete::Lock worker(request.pending);
            for (qsizetype i = 0; i < answers.size(); ++i) {
                if (answers[i] == Deleted)
                    worker.succeeded(request.files[i]);
                else if (answers[i] == Kept)
                    worker.failed(request.files[i], QStringLiteral("refused"));
            }
        }
        PendingDelete::Lock watchdog(request.pending);
        QVERIFY(watchdog.abandon(QStringLiteral("late")));
        QVERIFY(watchdog.abandoned());
        QVERIFY(!watchdog.abandon(QStringLiteral("later"))); // taken over once
        watchdog.answer();

        QCOMPARE(request.completions, 1);
        QTEST(Request::names(request.result.successful), "successful");
        QTEST(Request::names(request.result.failed), "failed");
        QTEST(request.failureText(), "reasons");
        QCOMPARE(request.failureReports, request.failures.empty() ? 0 : 1);
    }

    // A request the worker finished is the worker's: the watchdog, come too
    // late, neither takes it over nor changes its outcome.
    void finishedRequestStaysTheWorkers()
    {
        Request request;
        {
            PendingDelete::Lock worker(request.pending);
            worker.succeeded(request.files[0]);
            worker.failed(request.files[1], QStringLiteral("refused"));
            worker.succeeded(request.files[2]);
            worker.finish();
        }
        PendingDelete::Lock watchdog(request.pending);
        QVERIFY(!watchdog.abandon(QStringLiteral("late")));
        QVERIFY(!watchdog.abandoned());
        QCOMPARE(Request::names(watchdog.result().successful), QStringLiteral("a,c"));
        QCOMPARE(Request::names(watchdog.result().failed), QStringLiteral("b"));
        QCOMPARE(request.completions, 0);
    }

    // The worker lets the request go while it waits in a call: the watchdog
    // takes it over then, and the worker, once its call returns, learns that
    // the request is no longer its own.
    void workerWaitingInACallLosesTheRequest()
    {
        Request request;
        std::promise<void> inCall;
        std::promise<void> callReturns;
        std::promise<bool> stillOurs;
        std::thread worker([&] {
            PendingDelete::Lock lock(request.pending);
            lock.succeeded(request.files[0]);
            stillOurs.set_value(lock.outside([&] {
                inCall.set_value();
                callReturns.get_future().wait();
            }));
        });
        auto waiting = inCall.get_future();
        QCOMPARE(waiting.wait_for(30s), std::future_status::ready);
        {
            PendingDelete::Lock watchdog(request.pending);
            QVERIFY(watchdog.abandon(QStringLiteral("late")));
            watchdog.answer();
        }
        callReturns.set_value();
        auto answer = stillOurs.get_future();
        QCOMPARE(answer.wait_for(30s), std::future_status::ready);
        worker.join();
        QCOMPARE(answer.get(), false);
        QCOMPARE(request.completions, 1);
        QCOMPARE(Request::names(request.result.successful), QStringLiteral("a"));
        QCOMPARE(request.failureText(), QStringLiteral("b=late,c=late"));
    }
};

QTEST_GUILESS_MAIN(TestPendingDelete)
#include "tst_pendingdelete.moc"
