/*
 * Exercises the simulated capture service from the outside: each test gets a fresh SimService from
 * init(), scripts cameras, files and devices through it, and checks what arrives at delegates and
 * completions. Recorder and Calls collect deliveries from worker threads under a mutex and note
 * whether any arrived on the application's main thread, which the tests expect never to happen.
 * Delivery is asynchronous, so a test calls waitForIdle() before reading what was recorded, and
 * cleanup() requires it to succeed before the service is destroyed. Download and delete outcomes
 * are table-driven, one script or outcome per row.
 */
#include "imagecapture/sim/SimService.h"

#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/SerialQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace ic;
using namespace ic::sim;

namespace {

// Records every notification it gets as a line of text, and on which thread.
class Recorder : public CameraDeviceDelegate, public DeviceBrowserDelegate {
public:
    // Returns a copy taken under the lock, so a test can compare it while worker threads may still
    // be appending.
    QStringList events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Set by record() as soon as any notification runs on the main thread; it is never reset, and
    // clear() leaves it alone.
    bool anyOnMainThread() const { return m_onMain.load(); }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }

    void didAddItems(const std::shared_ptr<CameraDevice> &, const CameraItemList &items) override
    {
        // Each notification becomes one line of text; item names are joined by commas, so a batch
        // of files A0 and B0 gives "add A0,B0", the form the tests build their expected lists in.
        record(QStringLiteral("add ") + names(items));
    }
    void didRemoveItems(const std::shared_ptr<CameraDevice> &, const CameraItemList &items) override
    {
        record(QStringLiteral("remove ") + names(items));
    }
    // The line holds the item's name, or "?" without one, and "image" or "none" by whether an
    // image came; the error argument is not recorded.
    void didReceiveThumbnail(const std::shared_ptr<CameraDevice> &, std::optional<QImage> image,
                             const std::shared_ptr<CameraItem> &item, std::optional<Error>) override
    {
        record(QStringLiteral("thumbnail %1 %2").arg(item->name().value_or("?"), image ? "image" : "none"));
    }
    void deviceDidBecomeReadyWithCompleteContentCatalog(const std::shared_ptr<CameraDevice> &) override
    {
        record(QStringLiteral("complete"));
    }
    // Gives "session ok" without an error, otherwise the error's text, for example "session
    // locked".
    void didOpenSession(const std::shared_ptr<Device> &, std::optional<Error> e) override
    {
        record(QStringLiteral("session ") + (e ? e->localizedDescription : QStringLiteral("ok")));
    }
    void didEncounterError(const std::shared_ptr<Device> &, std::optional<Error> e) override
    {
        // Without an error the line is "error " with an empty description.
        record(QStringLiteral("error ") + (e ? e->localizedDescription : QString()));
    }
    void didAddDevice(DeviceBrowser &, const std::shared_ptr<Device> &d, bool more) override
    {
        // An ID-less device shows as "-", and " more" is appended when the more flag is set, so
        // the first of two devices already present reads "device+ a more".
        record(QStringLiteral("device+ %1%2").arg(d->persistentIDString().value_or("-"), more ? " more" : ""));
    }
    void didRemoveDevice(DeviceBrowser &, const std::shared_ptr<Device> &d, bool) override
    {
        // The more flag is not recorded on removal.
        record(QStringLiteral("device- ") + d->persistentIDString().value_or("-"));
    }

private:
    // An item without a name shows as "?", so unnamed items still take a place in the list.
    static QString names(const CameraItemList &items)
    {
        QStringList n;
        for (const auto &i : items)
            n << i->name().value_or(QStringLiteral("?"));
        return n.join(u',');
    }
    void record(const QString &line)
    {
        // The main-thread check uses only the atomic flag, so it runs before taking the lock; it
        // needs the QCoreApplication that QTEST_GUILESS_MAIN creates.
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            m_onMain = true;
        std::lock_guard lock(m_mutex);
        m_events << line;
    }
    // Mutable so the const events() can lock it.
    mutable std::mutex m_mutex;
    QStringList m_events;
    std::atomic<bool> m_onMain{false};
};

// Only device notifications: takes no camera notifications.
class PlainDelegate : public DeviceDelegate {
public:
    // Atomic because the session answer arrives on a worker thread while the test reads the count.
    std::atomic<int> sessions{0};
    // Derives only from DeviceDelegate, so it has no camera callbacks; the replay test uses it to
    // check that such a delegate gets session answers but no catalogue.
    void didOpenSession(const std::shared_ptr<Device> &, std::optional<Error>) override { ++sessions; }
};

// Sets only the name and the content, "data" unless given; tests set delays, errors, thumbnails or
// parents on the returned spec afterwards.
FileSpec file(const char *name, QByteArray content = "data")
{
    FileSpec s;
    s.name = QString::fromUtf8(name);
    s.content = std::move(content);
    return s;
}

// Counts the calls of a completion, from any thread, and keeps the last error.
struct Calls {
    // The count is atomic so a test can poll it without the lock; the other fields are written
    // under the mutex by completions.
    std::atomic<int> count{0};
    std::mutex mutex;
    std::optional<Error> error;
    DownloadResult result;
    std::optional<QByteArray> data;
    std::atomic<bool> onMain{false};
    // Stores the error and increments the count under one lock; callers store data or result under
    // the same mutex before calling, so once the count is seen the stored values are complete.
    void hit(std::optional<Error> e)
    {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            onMain = true;
        std::lock_guard lock(mutex);
        error = std::move(e);
        ++count;
    }
};

QStringList entries(const QString &dir)
{
    // Hidden entries are included and only . and .. left out, so any leftover temporary or partial
    // file of a failed download would show up.
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

// Needed so DeleteOutcome can be a QTest column and read back with QFETCH.
Q_DECLARE_METATYPE(ic::sim::DeleteOutcome)

class TestSimService : public QObject {
    Q_OBJECT

    std::unique_ptr<SimService> service;

private Q_SLOTS:
    // A new service per test, so counters such as startCalls and device lists never carry over.
    void init() { service = std::make_unique<SimService>(); }
    void cleanup()
    {
        // The service is destroyed only after its queued work has been waited out; a false result
        // fails the test here.
        QVERIFY(service->waitForIdle());
        service.reset();
    }

    // Devices present before start() are expected to be reported at start, with " more" on all but
    // the last; later additions and removals, and a camera without an ID, each follow as their own
    // line.
    void browserReportsDevicesInOrderOffTheMainThread()
    {
        auto recorder = std::make_shared<Recorder>();
        service->addCamera(DeviceSpec{QStringLiteral("a"), {}, {}});
        service->addOtherDevice(DeviceSpec{QStringLiteral("b"), {}, {}});
        auto browser = service->browser();
        browser->setDelegate(recorder);
        browser->setBrowsedDeviceTypeMask(DeviceBrowser::CameraTypeMask);
        QVERIFY(!service->isBrowsing());
        browser->start();
        auto c = service->addCamera(DeviceSpec{QStringLiteral("c"), {}, {}});
        service->removeDevice(c);
        auto noID = service->addCamera(DeviceSpec{std::nullopt, {}, {}});
        // The second start() must report nothing again, although startCalls counts both calls.
        browser->start(); // once only
        QVERIFY(service->waitForIdle());
        QCOMPARE(recorder->events(), QStringList({"device+ a more", "device+ b", "device+ c", "device- c", "device+ -"}));
        QVERIFY(!recorder->anyOnMainThread());
        QCOMPARE(service->startCalls(), 2);
        QCOMPARE(service->browsedDeviceTypeMask(), 0x301u);
    }

    void cameraNotificationsInOrderOffTheMainThread()
    {
        auto camera = service->addCamera();
        auto recorder = std::make_shared<Recorder>();
        camera->setDelegate(recorder);
        QStringList expected;
        // Fifty batches of two files; batches 9, 19, 29, 39 and 49 also remove their first file,
        // so 100 added minus 5 removed leaves 95 in the catalogue.
        for (int batch = 0; batch < 50; ++batch) {
            auto a = camera->makeFile(file(qPrintable(QStringLiteral("A%1").arg(batch))));
            auto b = camera->makeFile(file(qPrintable(QStringLiteral("B%1").arg(batch))));
            camera->addItems({a, b});
            expected << QStringLiteral("add A%1,B%1").arg(batch);
            if (batch % 10 == 9) {
                camera->removeItems({a});
                expected << QStringLiteral("remove A%1").arg(batch);
            }
        }
        // front() is A0: it was added first and only files from batches ending in 9 were removed.
        camera->sendThumbnail(camera->catalogue().front(), QImage(4, 4, QImage::Format_RGB32));
        expected << "thumbnail A0 image";
        camera->completeCatalogue();
        expected << "complete";
        camera->sendDeviceError(QStringLiteral("cable"));
        expected << "error cable";
        // The error is set before the request so the session answer carries "locked".
        camera->setSessionError(QStringLiteral("locked"));
        camera->requestOpenSession();
        expected << "session locked";
        QVERIFY(service->waitForIdle());
        QCOMPARE(recorder->events(), expected);
        QVERIFY(!recorder->anyOnMainThread());
        QCOMPARE(camera->catalogue().size(), size_t(95));
        QCOMPARE(camera->openSessionRequests(), 1);
    }

    void catalogueReplayedOnEveryDelegateChange()
    {
        auto camera = service->addCamera();
        auto folder = camera->makeFolder(QStringLiteral("DCIM"));
        auto f1 = camera->makeFile(file("one"));
        auto f2 = camera->makeFile(file("two"));
        // Added in two batches, yet the replay reports all three in one line, in the order they
        // were added.
        camera->addItems({folder, f1});
        camera->addItems({f2});

        auto first = std::make_shared<Recorder>();
        camera->setDelegate(first);
        QVERIFY(service->waitForIdle());
        // Not complete yet: the items only.
        QCOMPARE(first->events(), QStringList({"add DCIM,one,two"}));

        camera->completeCatalogue();
        QVERIFY(service->waitForIdle());
        QCOMPARE(first->events(), QStringList({"add DCIM,one,two", "complete"}));

        // Removed while the first delegate is still bound, so it gets "remove one" and the second
        // delegate's replay lacks "one".
        camera->removeItems({f1});
        auto second = std::make_shared<Recorder>();
        camera->setDelegate(second);
        QVERIFY(service->waitForIdle());
        QCOMPARE(second->events(), QStringList({"add DCIM,two", "complete"}));
        QCOMPARE(first->events().last(), QStringLiteral("remove one")); // sent before the change

        // Binding the same delegate again fills it again.
        camera->setDelegate(second);
        QVERIFY(service->waitForIdle());
        QCOMPARE(second->events(), QStringList({"add DCIM,two", "complete", "add DCIM,two", "complete"}));

        // A delegate that takes no camera notifications gets no replay, and
        // the camera notifications go nowhere while it is the delegate.
        auto plain = std::make_shared<PlainDelegate>();
        // The new file and the session request follow; only the session reaches the plain
        // delegate, and the second recorder, no longer bound, stays at four lines.
        camera->setDelegate(plain);
        camera->addItems({camera->makeFile(file("three"))});
        camera->requestOpenSession();
        QVERIFY(service->waitForIdle());
        QCOMPARE(plain->sessions.load(), 1);
        QCOMPARE(second->events().size(), 4);

        // An empty finished catalogue replays only its end.
        auto empty = service->addCamera();
        // Completed with no items, so the replay is expected to be the "complete" line alone.
        empty->completeCatalogue();
        auto third = std::make_shared<Recorder>();
        empty->setDelegate(third);
        QVERIFY(service->waitForIdle());
        QCOMPARE(third->events(), QStringList({"complete"}));
    }

    // Items added from another thread while the delegate changes are each
    // delivered once: in the replay or as their own notification.
    void replayRacingAdditionsLosesAndDoublesNothing()
    {
        // One thread adds 300 files one at a time while the main thread binds 30 delegates in
        // turn; only the last one is checked, and it must see every file exactly once.
        auto camera = service->addCamera();
        std::vector<std::shared_ptr<Recorder>> recorders;
        std::atomic<bool> go{false};
        std::thread adder([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 300; ++i)
                camera->addItems({camera->makeFile(file(qPrintable(QString::number(i))))});
        });
        go = true;
        for (int i = 0; i < 30; ++i) {
            recorders.push_back(std::make_shared<Recorder>());
            camera->setDelegate(recorders.back());
        }
        adder.join();
        QVERIFY(service->waitForIdle());
        QStringList seen;
        for (const QString &line : recorders.back()->events())
            seen += line.mid(4).split(u',', Qt::SkipEmptyParts);
        // With 300 distinct names, a count of 300 rules out losses and the set size rules out
        // duplicates.
        QCOMPARE(seen.size(), 300);
        QCOMPARE(QSet<QString>(seen.begin(), seen.end()).size(), 300);
    }

    void delegatesAreHeldWeakly()
    {
        auto camera = service->addCamera();
        std::weak_ptr<Recorder> weak;
        {
            auto recorder = std::make_shared<Recorder>();
            weak = recorder;
            camera->setDelegate(recorder);
            service->browser()->setDelegate(recorder);
        }
        // The recorder's only strong owner left scope, so expiry shows neither camera nor browser
        // kept it alive.
        QVERIFY(weak.expired());
        QCOMPARE(camera->delegate(), nullptr);
        camera->addItems({camera->makeFile(file("x"))});
        camera->requestOpenSession();
        service->addCamera();
        QVERIFY(service->waitForIdle()); // delivered to nobody, without harm
    }

    void fileProperties()
    {
        auto camera = service->addCamera();
        FileSpec odd;
        odd.name = std::nullopt;
        odd.uti = std::nullopt;
        // A negative size is kept as given instead of being replaced by the content's size.
        odd.size = -5;
        auto f = camera->makeFile(odd);
        QCOMPARE(f->name(), std::nullopt);
        QCOMPARE(f->uti(), std::nullopt);
        QCOMPARE(f->fileSize(), -5);
        QCOMPARE(f->creationDate(), std::nullopt);
        QCOMPARE(f->parentFolder(), nullptr);

        FileSpec plain = file("a.jpg", QByteArray(1234, 'z'));
        auto folder = camera->makeFolder(QStringLiteral("100APPLE"), camera->makeFolder(QStringLiteral("DCIM")));
        plain.parent = folder;
        plain.creationDate = QDateTime(QDate(2024, 1, 2), QTime(3, 4));
        auto g = camera->makeFile(plain);
        // No size was set, so it comes from the content: 1234 bytes.
        QCOMPARE(g->fileSize(), 1234); // the size of its content by default
        QCOMPARE(g->parentFolder()->name(), std::optional<QString>(QStringLiteral("100APPLE")));
        QCOMPARE(g->parentFolder()->parentFolder()->name(), std::optional<QString>(QStringLiteral("DCIM")));
        QCOMPARE(g->creationDate(), plain.creationDate);

        QVERIFY(!camera->isLocked());
        camera->setLocked(true);
        QVERIFY(camera->isLocked());
    }

    void thumbnailsAnsweredOnce()
    {
        auto camera = service->addCamera();
        FileSpec withThumb = file("a");
        // Only a has thumbnail bytes; b is expected to answer with no data and an error, each
        // completion exactly once.
        withThumb.thumbnail = QByteArray("jpegbytes");
        auto a = camera->makeFile(withThumb);
        auto b = camera->makeFile(file("b"));
        camera->addItems({a, b});
        Calls ca, cb;
        a->requestThumbnailData([&](std::optional<QByteArray> d, std::optional<Error> e) {
            { std::lock_guard lock(ca.mutex); ca.data = d; }
            ca.hit(e);
        });
        b->requestThumbnailData([&](std::optional<QByteArray> d, std::optional<Error> e) {
            { std::lock_guard lock(cb.mutex); cb.data = d; }
            cb.hit(e);
        });
        QVERIFY(service->waitForIdle());
        QCOMPARE(ca.count.load(), 1);
        QCOMPARE(ca.data, std::optional<QByteArray>("jpegbytes"));
        QVERIFY(!ca.error);
        QCOMPARE(cb.count.load(), 1);
        QCOMPARE(cb.data, std::nullopt);
        QVERIFY(cb.error);
        QVERIFY(!ca.onMain && !cb.onMain);
        QCOMPARE(a->thumbnailRequests(), 1);
    }

    void downloads_data()
    {
        // Each row names a script that the test turns into spec settings or actions, and whether
        // the file should end up saved.
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("saved");
        QTest::newRow("success") << "ok" << true;
        QTest::newRow("late success") << "delay" << true;
        QTest::newRow("error") << "error" << false;
        QTest::newRow("stops halfway") << "halfway" << false;
        QTest::newRow("removed from the device") << "removed" << false;
        QTest::newRow("device released") << "released" << false;
        QTest::newRow("device released while delayed") << "released-delay" << false;
        QTest::newRow("destination is a file") << "blocked" << false;
    }
    void downloads()
    {
        QFETCH(QString, script);
        QFETCH(bool, saved);
        QTemporaryDir tmp;
        QString folder = tmp.path();
        auto camera = service->addCamera();
        // 3 * 1024 * 1024 gives 3145728 bytes of content.
        FileSpec spec = file("IMG_7.JPG", QByteArray(3 * 1024 * 1024, 'p'));
        if (script == "delay" || script == "released-delay")
            spec.downloadDelay = 150ms;
        if (script == "error")
            spec.downloadError = QStringLiteral("I/O error on the device");
        if (script == "halfway")
            spec.failHalfway = true;
        auto f = camera->makeFile(spec);
        camera->addItems({f});
        if (script == "removed")
            camera->removeItems({f});
        if (script == "blocked") {
            // A plain file named blocker becomes the destination folder, so nothing can be written
            // into it; afterwards only the blocker may remain.
            QFile blocker(folder + "/blocker");
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            folder += "/blocker";
        }
        // The camera is removed and the test's reference dropped before the request; the file f is
        // still held by the test.
        if (script == "released") { // unplugged, and nothing holds it any more
            service->removeDevice(camera);
            camera.reset();
            QVERIFY(service->waitForIdle());
        }

        Calls calls;
        const DownloadOptions options{folder, QStringLiteral("IMG_7.JPG"), true};
        f->requestDownload(options, [&](const DownloadResult &r, std::optional<Error> e) {
            { std::lock_guard lock(calls.mutex); calls.result = r; }
            calls.hit(e);
        });
        // Here the camera goes after the request, while its 150 ms delay is pending; the
        // completion must still come once, with an error.
        if (script == "released-delay") { // the pending download is answered, not dropped
            service->removeDevice(camera);
            camera.reset();
        }
        QVERIFY(service->waitForIdle());
        QCOMPARE(calls.count.load(), 1);
        QVERIFY(!calls.onMain);
        QCOMPARE(f->downloadRequests(), 1);
        QCOMPARE(f->lastDownloadOptions().saveAsFilename, QStringLiteral("IMG_7.JPG"));
        if (saved) {
            QVERIFY(!calls.error);
            QCOMPARE(calls.result.savedFilename, QStringLiteral("IMG_7.JPG"));
            QCOMPARE(calls.result.byteCount, spec.content.size());
            // The reported hash must match the hash of the saved file; hashFile returns an
            // optional, so the reported value is wrapped to compare.
            QCOMPARE(ic::hashFile(folder + "/IMG_7.JPG"), std::optional<std::uint64_t>(calls.result.contentHash));
            QCOMPARE(entries(tmp.path()), QStringList({"IMG_7.JPG"}));
        } else {
            QVERIFY(calls.error);
            QVERIFY(!calls.error->localizedDescription.isEmpty());
            // A failed download leaves nothing behind, not even a part.
            QCOMPARE(entries(tmp.path()), script == "blocked" ? QStringList({"blocker"}) : QStringList());
        }
        // The scripted text must reach the completion unchanged.
        if (script == "error")
            QCOMPARE(calls.error->localizedDescription, QStringLiteral("I/O error on the device"));
    }

    // The last reference to a camera can go inside one of its own tasks; what
    // its queue still holds is answered, and waitForIdle waits for it.
    void cameraReleasedOnItsOwnThreadStillAnswers()
    {
        // The camera's last reference goes inside a task on its own queue; the pending download is
        // still answered, and waitForIdle waits for the completion too.
        QTemporaryDir tmp;
        auto camera = service->addCamera();
        FileSpec spec = file("late.jpg");
        spec.downloadDelay = 150ms;
        auto f = camera->makeFile(spec);
        camera->addItems({f});
        Calls calls;
        // The completion sleeps 300 ms, so a waitForIdle that returned early would see a count of
        // 0.
        f->requestDownload({tmp.path(), QStringLiteral("late.jpg"), true}, [&](const DownloadResult &, std::optional<Error> e) {
            // A slow receiver: waitForIdle must not return while it runs. (Not a wait.)
            std::this_thread::sleep_for(300ms);
            calls.hit(e);
        });
        std::atomic<bool> release{false};
        // The spinning task captures the camera, so after removeDevice and reset it is the only
        // holder, which use_count 1 confirms.
        camera->queue().post([camera, &release] { while (!release) std::this_thread::yield(); });
        std::weak_ptr<SimCamera> weak = camera;
        service->removeDevice(camera);
        camera.reset();
        QTRY_COMPARE_WITH_TIMEOUT(weak.use_count(), 1L, 10000); // only the running task holds it
        release = true;
        QVERIFY(service->waitForIdle());
        QVERIFY(weak.expired());
        QCOMPARE(calls.count.load(), 1);
        QVERIFY(calls.error);
        QVERIFY(entries(tmp.path()).isEmpty());
    }

    // A file named like the download already exists; the failing download must leave it with its
    // old content and add no other entry.
    void downloadFailureKeepsTheExistingFile()
    {
        QTemporaryDir tmp;
        QFile existing(tmp.path() + "/IMG.JPG");
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("precious");
        existing.close();
        auto camera = service->addCamera();
        FileSpec spec = file("IMG.JPG", "replacement bytes");
        spec.failHalfway = true;
        auto f = camera->makeFile(spec);
        camera->addItems({f});
        std::atomic<int> calls{0};
        f->requestDownload({tmp.path(), QStringLiteral("IMG.JPG"), true},
                           [&](const DownloadResult &, std::optional<Error> e) { calls += e ? 1 : 100; });
        QVERIFY(service->waitForIdle());
        QCOMPARE(calls.load(), 1);
        QCOMPARE(entries(tmp.path()), QStringList({"IMG.JPG"}));
        QVERIFY(existing.open(QIODevice::ReadOnly));
        QCOMPARE(existing.readAll(), QByteArray("precious"));
    }

    void deletes_data()
    {
        // accepted is requestDeleteFiles' return value, completions and failedHandlers count
        // calls, deleted means the camera records the deletion and drops the file, hasError means
        // the completion got an error.
        QTest::addColumn<DeleteOutcome>("outcome");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("completions");
        QTest::addColumn<int>("failedHandlers");
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<bool>("hasError");
        QTest::newRow("confirmed") << DeleteOutcome::Confirm << true << 1 << 0 << true << false;
        QTest::newRow("refused") << DeleteOutcome::Refuse << false << 0 << 0 << false << false;
        QTest::newRow("refused, answered anyway") << DeleteOutcome::RefuseThenAnswer << false << 1 << 0 << true << false;
        QTest::newRow("failed") << DeleteOutcome::Fail << true << 1 << 1 << false << false;
        QTest::newRow("error") << DeleteOutcome::Error << true << 1 << 0 << false << true;
        QTest::newRow("listed both ways") << DeleteOutcome::Both << true << 1 << 0 << false << false;
        QTest::newRow("another object") << DeleteOutcome::OtherObject << true << 1 << 0 << false << false;
        QTest::newRow("empty answer") << DeleteOutcome::EmptyResult << true << 1 << 0 << false << false;
        // Accepted yet never completed: waitForIdle must still return.
        QTest::newRow("never answered") << DeleteOutcome::Never << true << 0 << 0 << false << false;
    }
    void deletes()
    {
        QFETCH(DeleteOutcome, outcome);
        QFETCH(bool, accepted);
        QFETCH(int, completions);
        QFETCH(int, failedHandlers);
        QFETCH(bool, deleted);
        QFETCH(bool, hasError);

        // Each row runs twice, answered at once and after 120 ms, with a new camera per round so
        // its counters start at zero.
        for (auto delay : {0ms, 120ms}) { // answered at once, and late
            auto camera = service->addCamera();
            auto f = camera->makeFile(file("x"));
            camera->addItems({f});
            camera->setDeleteOutcome(outcome, delay);
            Calls done;
            std::atomic<int> failed{0};
            std::shared_ptr<CameraItem> listedAsDeleted, listedAsFailed;
            const bool acceptedNow = camera->requestDeleteFiles(
                {f},
                [&](const DeleteFailures &reasons) {
                    // One file was requested, so each failure call is expected to carry one
                    // reason.
                    QCOMPARE(reasons.size(), size_t(1));
                    ++failed;
                },
                [&](const DeleteResult &r, std::optional<Error> e) {
                    // Only the first listed item of each list is kept, enough for a request of one
                    // file.
                    if (!r.successful.empty())
                        listedAsDeleted = r.successful.front();
                    if (!r.failed.empty())
                        listedAsFailed = r.failed.front();
                    done.hit(e);
                });
            QCOMPARE(acceptedNow, accepted);
            QVERIFY(service->waitForIdle()); // also waits out the late answer
            QCOMPARE(done.count.load(), completions);
            QCOMPARE(failed.load(), failedHandlers);
            QVERIFY(!done.onMain);
            QCOMPARE(camera->deleteRequests(), 1);
            QCOMPARE(bool(done.error), hasError);
            QCOMPARE(camera->deletedFiles().size(), size_t(deleted ? 1 : 0));
            QCOMPARE(camera->catalogue().size(), size_t(deleted ? 0 : 1));
            // Confirm lists the very file, OtherObject lists some other item, and Fail and Both
            // list the file as failed.
            if (outcome == DeleteOutcome::Confirm)
                QCOMPARE(listedAsDeleted, std::static_pointer_cast<CameraItem>(f));
            if (outcome == DeleteOutcome::OtherObject)
                QVERIFY(listedAsDeleted && listedAsDeleted != f);
            if (outcome == DeleteOutcome::Fail || outcome == DeleteOutcome::Both)
                QCOMPARE(listedAsFailed, std::static_pointer_cast<CameraItem>(f));
        }
    }

    void waitForIdleCoversQueuedMainThreadWork()
    {
        auto camera = service->addCamera();
        auto f = camera->makeFile(file("x"));
        camera->addItems({f});
        bool ranOnMain = false;
        QTemporaryDir tmp;
        // The completion queues work on the main thread's event loop, and ranOnMain is read right
        // after waitForIdle, so waitForIdle must also run that queued main-thread work; a plain
        // bool is enough because only the main thread touches it.
        f->requestDownload({tmp.path(), QStringLiteral("x"), true}, [&](const DownloadResult &, std::optional<Error>) {
            // A completion hops to the main thread, as the core does.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { ranOnMain = true; }, Qt::QueuedConnection);
        });
        QVERIFY(service->waitForIdle());
        QVERIFY(ranOnMain);
    }
};

// Creates the QCoreApplication that record() and hit() compare threads against.
QTEST_GUILESS_MAIN(TestSimService)
#include "tst_simservice.moc"
