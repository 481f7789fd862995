/*
 * Tests GPhotoCamera against a FolderCard, a folder with a DCIM tree opened through libgphoto2's
 * Directory Browse driver. openCard builds a camera and a recorder, binds the delegate, opens a
 * session and waits for the one completion that marks the catalogue as read. Each test then finds
 * files by name through the recorder and makes requests whose completions arrive on service
 * threads. Answer gathers those completions under a lock and notes whether any ran on the main
 * thread. Several tests then send a second request on the same worker as a barrier, because its
 * answer shows the earlier request has finished.
 */
#include "gphoto_fixture.h"

#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QFile>
#include <QImage>
#include <QSet>
#include <QTest>

#include <atomic>
#include <future>
#include <set>
#include <thread>

using namespace gphototest;
using ic::gphoto::GPhotoCamera;

namespace {

constexpr int Timeout = 20000;

// The outcome of one request, filled by its completion on a service thread.
template<typename T>
struct Answer {
    // Completions may run on a service thread while the test thread polls count, so every access
    // takes this lock.
    std::mutex mutex;
    std::vector<T> calls;
    // Starts true and turns false for good once any completion runs on the application's main
    // thread; tests check it to prove that answers arrive off the main thread.
    bool offMain = true;

    void add(T value)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(value));
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            offMain = false;
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(calls.size());
    }
    // Precondition: count() is at least one, because front on an empty vector is undefined.
    T first()
    {
        std::lock_guard lock(mutex);
        return calls.front();
    }
};

using ThumbnailAnswer = Answer<std::pair<std::optional<QByteArray>, std::optional<ic::Error>>>;
using DownloadAnswer = Answer<std::pair<ic::DownloadResult, std::optional<ic::Error>>>;
using DeleteAnswer = Answer<std::pair<ic::DeleteResult, std::optional<ic::Error>>>;

// The identity has no serial. The address pairs the Directory Browse driver with the card's port,
// so the session reads the card's folder.
std::shared_ptr<GPhotoCamera> folderCamera(const FolderCard &card)
{
    return GPhotoCamera::create({QStringLiteral("card-id"), QStringLiteral("Card"), std::nullopt},
                                {QStringLiteral("Directory Browse"), card.port()});
}

// Walks the parent folders up to the root, prepending each name, so a file in EDITS gives
// 'DCIM/101APPLE/EDITS'. A folder with no name shows as '?'.
QString parentChain(const std::shared_ptr<ic::CameraItem> &item)
{
    QStringList names;
    for (auto folder = item->parentFolder(); folder; folder = folder->parentFolder())
        names.prepend(folder->name().value_or(QStringLiteral("?")));
    return names.join(u'/');
}

} // namespace

class TestGPhotoCamera : public QObject {
    Q_OBJECT

    std::unique_ptr<FolderCard> m_card;
    std::shared_ptr<GPhotoCamera> m_camera;
    std::shared_ptr<CameraRecorder> m_recorder;

    // Opens a session on a fresh card and waits for its complete catalogue.
    bool openCard()
    {
        // A fresh card on every call, because some tests change or delete files on it.
        m_card = std::make_unique<FolderCard>();
        m_camera = folderCamera(*m_card);
        m_recorder = std::make_shared<CameraRecorder>();
        m_camera->setDelegate(m_recorder);
        m_camera->requestOpenSession();
        auto recorder = m_recorder;
        // Returns false if the completion does not arrive within Timeout, so QVERIFY(openCard())
        // fails instead of letting the test run on a partial catalogue.
        return QTest::qWaitFor([recorder] { return recorder->completes() == 1; }, Timeout);
    }

    // Looks the name up among the items the recorder was told about; a null result means no
    // notification named it, which the notes.txt check relies on.
    std::shared_ptr<ic::CameraFile> file(const QString &name) { return m_recorder->file(name); }

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    // Releases the camera first and the card last, so the camera is gone before the card it reads
    // is destroyed.
    void cleanup()
    {
        m_camera.reset();
        m_recorder.reset();
        m_card.reset();
    }

    void catalogueHasOneNotificationPerFolder()
    {
        QVERIFY(openCard());
        const auto sessions = m_recorder->sessions();
        QCOMPARE(sessions.size(), size_t(1));
        // The single session callback must carry no error; if it does, its description is printed.
        QVERIFY2(!sessions[0], qPrintable(sessions[0] ? sessions[0]->localizedDescription : QString()));
        QVERIFY(!m_camera->isLocked());

        // DCIM, 100APPLE, 101APPLE, EDITS: each folder with what is new in it, folder first.
        const auto added = m_recorder->added();
        QCOMPARE(added.size(), size_t(4));
        QStringList folders;
        for (const auto &list : added) {
            // Each list starts with its folder, and every later entry in the list must name that
            // folder as its parent.
            auto folder = std::dynamic_pointer_cast<ic::CameraFolder>(list.front());
            QVERIFY(folder);
            folders.append(folder->name().value_or(QString()));
            for (size_t i = 1; i < list.size(); ++i)
                QCOMPARE(list[i]->parentFolder(), folder);
        }
        QCOMPARE(folders, (QStringList{"DCIM", "100APPLE", "101APPLE", "EDITS"}));
        QCOMPARE(m_recorder->completes(), 1);
        // The recorder saw no notification on the main thread.
        QVERIFY(!m_recorder->onMainThread());
    }

    void filesCarryTheirFacts_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("uti");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("parents");

        QTest::newRow("jpeg") << "IMG_0001.JPG" << "public.jpeg" << "DCIM/100APPLE/IMG_0001.JPG" << "DCIM/100APPLE";
        QTest::newRow("quicktime") << "IMG_0003.MOV" << "com.apple.quicktime-movie" << "DCIM/101APPLE/IMG_0003.MOV"
                                   << "DCIM/101APPLE";
        QTest::newRow("mpeg-4") << "CLIP_0004.MP4" << "public.mpeg-4" << "DCIM/101APPLE/CLIP_0004.MP4"
                                << "DCIM/101APPLE";
        QTest::newRow("nested") << "IMG_0005.JPG" << "public.jpeg" << "DCIM/101APPLE/EDITS/IMG_0005.JPG"
                                << "DCIM/101APPLE/EDITS";
    }

    void filesCarryTheirFacts()
    {
        QFETCH(QString, name);
        QFETCH(QString, uti);
        QFETCH(QString, relative);
        QFETCH(QString, parents);
        QVERIFY(openCard());
        auto f = file(name);
        QVERIFY(f);
        QCOMPARE(f->uti(), uti);
        // The size comes from the file on the card, and the creation date equals the mtime the
        // fixture set.
        QCOMPARE(f->fileSize(), QFileInfo(m_card->path(relative)).size());
        QCOMPARE(f->creationDate(), m_card->mtime);
        QCOMPARE(parentChain(f), parents);
        // notes.txt must have no catalogue entry.
        QVERIFY(!file(QStringLiteral("notes.txt")));
    }

    // The rows trace utiFor. A known extension wins over a generic type (HEIC under octet-stream).
    // The driver's video/mpeg with .mp4 gives mpeg-4. A type alone decides when there is no
    // extension. An unknown video or image type falls back to its family. Nothing known, or a bare
    // trailing dot, gives public.data.
    void typeIdentifiers_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("uti");
        QTest::newRow("jpeg") << "image/jpeg" << "IMG_0001.JPG" << "public.jpeg";
        QTest::newRow("heic, no PTP format") << "application/octet-stream" << "IMG_0002.HEIC" << "public.heic";
        QTest::newRow("quicktime") << "video/quicktime" << "IMG_0003.MOV" << "com.apple.quicktime-movie";
        QTest::newRow("mp4 the driver calls mpeg") << "video/mpeg" << "clip.mp4" << "public.mpeg-4";
        QTest::newRow("png by type only") << "image/png" << "noextension" << "public.png";
        QTest::newRow("unknown video") << "video/x-something" << "x.vid" << "public.movie";
        QTest::newRow("unknown image") << "image/x-something" << "x.img" << "public.image";
        QTest::newRow("nothing known") << "" << "" << "public.data";
        QTest::newRow("trailing dot") << "" << "IMG." << "public.data";
    }

    void typeIdentifiers()
    {
        QFETCH(QString, mime);
        QFETCH(QString, name);
        QFETCH(QString, uti);
        QCOMPARE(ic::gphoto::utiFor(mime, name), uti);
    }

    void secondSessionRequestReadsNothingTwice()
    {
        QVERIFY(openCard());
        const auto first = m_recorder->added();
        // A second open on an open session reports success again without adding anything new to
        // the catalogue.
        m_camera->requestOpenSession();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->sessions().size(), size_t(2), Timeout);
        QVERIFY(!m_recorder->sessions().back());
        // A later request on the same worker has run: nothing else was sent.
        ThumbnailAnswer later;
        file(QStringLiteral("IMG_0002.JPG"))->requestThumbnailData(
            [&later](std::optional<QByteArray> d, std::optional<ic::Error> e) { later.add({d, e}); });
        QTRY_COMPARE_WITH_TIMEOUT(later.count(), 1, Timeout);
        // Binding again queues a replay behind anything a second reading sent.
        m_camera->setDelegate(m_recorder);
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 2, Timeout);
        // The replay arrives as one more notification, so the count grows by exactly one.
        QCOMPARE(m_recorder->added().size(), first.size() + 1);
    }

    void newDelegateGetsTheWholeCatalogueAgain()
    {
        QVERIFY(openCard());
        const auto first = m_recorder->allAdded();
        auto second = std::make_shared<CameraRecorder>();
        // Replacing the delegate replays the catalogue to the new delegate only; the first
        // recorder's completion count stays at one.
        m_camera->setDelegate(second);
        QTRY_COMPARE_WITH_TIMEOUT(second->completes(), 1, Timeout);
        // The replay is one notification holding every item that the first delegate received over
        // its four.
        QCOMPARE(second->added().size(), size_t(1));
        QCOMPARE(second->allAdded(), first); // the very same objects
        QCOMPARE(m_recorder->completes(), 1);
    }

    // The unknown port row expects the empty string, which any text contains, so it only checks
    // that some description is given.
    void sessionErrorsCarryTheLibrarysText_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown model") << "No Such Camera 9000" << "disk:/tmp" << "No Such Camera 9000";
        QTest::newRow("unknown port") << "USB PTP Class Camera" << "usb:999,999" << "";
    }

    void sessionErrorsCarryTheLibrarysText()
    {
        QFETCH(QString, model);
        QFETCH(QString, port);
        QFETCH(QString, text);
        // No name and no serial, only the driver model and port under test.
        auto camera = GPhotoCamera::create({QStringLiteral("x"), std::nullopt, std::nullopt}, {model, port});
        auto recorder = std::make_shared<CameraRecorder>();
        camera->setDelegate(recorder);
        camera->requestOpenSession();
        QTRY_COMPARE_WITH_TIMEOUT(recorder->sessions().size(), size_t(1), Timeout);
        const auto error = recorder->sessions().front();
        QVERIFY(error);
        QVERIFY(!error->localizedDescription.isEmpty());
        QVERIFY2(error->localizedDescription.contains(text), qPrintable(error->localizedDescription));
        // A failed open reports only the error: no completion and no items.
        QCOMPARE(recorder->completes(), 0);
        QVERIFY(recorder->added().empty());
    }

    void thumbnails_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size"); // invalid: no thumbnail
        QTest::addColumn<bool>("embedded");
        QTest::newRow("EXIF thumbnail") << "IMG_0001.JPG" << QSize(160, 120) << true;
        // Decoded from the image itself, at thumbnail size.
        QTest::newRow("JPEG without one") << "IMG_0002.JPG" << QSize(260, 195) << false;
        QTest::newRow("movie") << "IMG_0003.MOV" << QSize() << false;
    }

    void thumbnails()
    {
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(bool, embedded);
        QVERIFY(openCard());
        ThumbnailAnswer answer;
        file(name)->requestThumbnailData([&answer](std::optional<QByteArray> data, std::optional<ic::Error> error) {
            answer.add({data, error});
        });
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, Timeout);
        const auto [data, error] = answer.first();
        // The completion ran off the main thread.
        QVERIFY(answer.offMain);
        if (size.isValid()) {
            QVERIFY(data);
            QVERIFY(!error);
            if (embedded)
                QCOMPARE(*data, m_card->thumbnail);
            QCOMPARE(QImage::fromData(*data).size(), size);
        } else {
            QVERIFY(!data);
            QVERIFY(error);
        }
        // A later request on the same worker has run: a second answer would be here by now.
        ThumbnailAnswer later;
        file(QStringLiteral("IMG_0002.JPG"))->requestThumbnailData(
            [&later](std::optional<QByteArray> d, std::optional<ic::Error> e) { later.add({d, e}); });
        QTRY_COMPARE_WITH_TIMEOUT(later.count(), 1, Timeout);
        // The barrier's answer has arrived, so a duplicate first answer would have arrived too;
        // the count stays at one.
        QCOMPARE(answer.count(), 1);
    }

    void downloads_data()
    {
        QTest::addColumn<QString>("existing"); // what is already at the target name
        QTest::addColumn<QString>("savedAs");
        QTest::newRow("new file") << "" << "IMG_0003.MOV";
        QTest::newRow("identical file replaced") << "same" << "IMG_0003.MOV";
        QTest::newRow("different file kept") << "other" << "IMG_0003_1.MOV";
    }

    void downloads()
    {
        QFETCH(QString, existing);
        QFETCH(QString, savedAs);
        QVERIFY(openCard());
        QTemporaryDir target;
        const QString source = m_card->path(QStringLiteral("DCIM/101APPLE/IMG_0003.MOV"));
        const QByteArray original = [&] {
            QFile f(source);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        // Seeds the target name with either a byte-identical copy or different content that must
        // survive the download.
        if (existing == QLatin1String("same"))
            QVERIFY(writeFile(target.filePath("IMG_0003.MOV"), original));
        if (existing == QLatin1String("other"))
            QVERIFY(writeFile(target.filePath("IMG_0003.MOV"), "someone else's file"));

        DownloadAnswer answer;
        file(QStringLiteral("IMG_0003.MOV"))
            ->requestDownload({target.path(), QStringLiteral("IMG_0003.MOV"), true},
                              [&answer](const ic::DownloadResult &r, std::optional<ic::Error> e) { answer.add({r, e}); });
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, Timeout);
        const auto [result, error] = answer.first();
        QVERIFY2(!error, qPrintable(error ? error->localizedDescription : QString()));
        QVERIFY(answer.offMain);
        QCOMPARE(result.savedFilename, savedAs);
        QCOMPARE(result.byteCount, original.size());
        // The reported hash is that of the source file on the card.
        QCOMPARE(result.contentHash, *ic::hashFile(source));
        QFile saved(target.filePath(savedAs));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), original);
        if (existing == QLatin1String("other")) {
            QFile kept(target.filePath("IMG_0003.MOV"));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("someone else's file"));
        }
        // Hidden files are counted too, so a leftover hidden file would change the count. There is
        // one file when the target was new or replaced, and two when the other file is kept.
        QCOMPARE(QDir(target.path()).entryList(QDir::Files | QDir::Hidden).size(), existing.isEmpty() || existing == "same" ? 1 : 2);
    }

    void failedDownloadsLeaveNothing_data()
    {
        QTest::addColumn<bool>("blockedTarget"); // a file where the target folder should be
        QTest::addColumn<bool>("goneFromDevice");
        QTest::newRow("target folder is a file") << true << false;
        QTest::newRow("file gone from the device") << false << true;
    }

    void failedDownloadsLeaveNothing()
    {
        QFETCH(bool, blockedTarget);
        QFETCH(bool, goneFromDevice);
        QVERIFY(openCard());
        QTemporaryDir root;
        QString folder = root.path();
        // A plain file named blocked sits where the download folder should be.
        if (blockedTarget) {
            folder = root.filePath("blocked");
            QVERIFY(writeFile(folder, "in the way"));
        }
        if (goneFromDevice)
            QVERIFY(QFile::remove(m_card->path(QStringLiteral("DCIM/100APPLE/IMG_0002.JPG"))));
        DownloadAnswer answer;
        file(QStringLiteral("IMG_0002.JPG"))
            ->requestDownload({folder, QStringLiteral("IMG_0002.JPG"), true},
                              [&answer](const ic::DownloadResult &r, std::optional<ic::Error> e) { answer.add({r, e}); });
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, Timeout);
        QVERIFY(answer.first().second);
        QVERIFY(!answer.first().second->localizedDescription.isEmpty());
        // Hidden files are listed so that a partial file would show; only the blocking file may
        // remain.
        const QStringList left = QDir(root.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(left, blockedTarget ? QStringList{"blocked"} : QStringList{});
    }

    void largeFileStreamsIntact()
    {
        QVERIFY(openCard());
        // Larger than any buffer on the way, and not a whole number of them.
        QByteArray big(24 * 1024 * 1024 + 12345, '\0');
        // The buffer is 24 MiB plus 12345, which is 25,178,169 bytes. The first byte of each
        // 4096-byte block holds its block number truncated to a byte, so a dropped, doubled or
        // swapped block changes the hash.
        for (qsizetype i = 0; i < big.size(); i += 4096)
            big[i] = static_cast<char>(i / 4096);
        // The rewritten file keeps the card's mtime.
        QVERIFY(writeFile(m_card->path(QStringLiteral("DCIM/101APPLE/IMG_0003.MOV")), big, m_card->mtime));
        QTemporaryDir target;
        DownloadAnswer answer;
        file(QStringLiteral("IMG_0003.MOV"))
            ->requestDownload({target.path(), QStringLiteral("IMG_0003.MOV"), true},
                              [&answer](const ic::DownloadResult &r, std::optional<ic::Error> e) { answer.add({r, e}); });
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, Timeout);
        QVERIFY(!answer.first().second);
        QCOMPARE(answer.first().first.byteCount, big.size());
        // Matching hashes of both files prove that every byte arrived in order.
        QCOMPARE(ic::hashFile(target.filePath("IMG_0003.MOV")), ic::hashFile(m_card->path("DCIM/101APPLE/IMG_0003.MOV")));
    }

    void deletes_data()
    {
        QTest::addColumn<bool>("goneBefore"); // the file left the device behind the camera's back
        QTest::newRow("deleted and confirmed") << false;
        QTest::newRow("file already gone") << true;
    }

    void deletes()
    {
        QFETCH(bool, goneBefore);
        QVERIFY(openCard());
        const QString path = m_card->path(QStringLiteral("DCIM/100APPLE/IMG_0002.JPG"));
        if (goneBefore)
            QVERIFY(QFile::remove(path));
        auto target = file(QStringLiteral("IMG_0002.JPG"));
        DeleteAnswer answer;
        std::atomic<int> failedCalls{0};
        // The second callback receives lists of failed items, and failedCalls sums their sizes.
        // The third callback receives the final result.
        const bool accepted = m_camera->requestDeleteFiles(
            {target}, [&failedCalls](const ic::DeleteFailures &f) { failedCalls += static_cast<int>(f.size()); },
            [&answer](const ic::DeleteResult &r, std::optional<ic::Error> e) { answer.add({r, e}); });
        QVERIFY(accepted);
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, Timeout);
        const auto [result, error] = answer.first();
        QVERIFY(!error);
        // In both cases the file is absent from the card afterwards.
        QVERIFY(!QFile::exists(path));
        if (!goneBefore) {
            QCOMPARE(result.successful, ic::CameraItemList{target});
            QVERIFY(result.failed.empty());
            QCOMPARE(failedCalls.load(), 0);
            QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
            // A confirmed delete is reported to the delegate, and the file leaves the camera's
            // catalogue.
            QCOMPARE(m_recorder->removed().front(), ic::CameraItemList{target});
            const auto left = m_camera->catalogue();
            QVERIFY(std::find(left.begin(), left.end(), target) == left.end());
        } else {
            // A file that was already gone counts as failed, in both the failure callback and the
            // result.
            QVERIFY(result.successful.empty());
            QCOMPARE(result.failed, ic::CameraItemList{target});
            QCOMPARE(failedCalls.load(), 1);
        }
    }

    void removedDeviceFailsEverything()
    {
        QVERIFY(openCard());
        auto f = file(QStringLiteral("IMG_0001.JPG"));
        // Marking the camera removed tells the delegate once, before any request is made.
        m_camera->markRemoved();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removals(), 1, Timeout);
        QTemporaryDir target;
        DownloadAnswer answer;
        // A download requested after removal still gets an answer, but that answer carries an
        // error.
        f->requestDownload({target.path(), QStringLiteral("IMG_0001.JPG"), true},
                           [&answer](const ic::DownloadResult &r, std::optional<ic::Error> e) { answer.add({r, e}); });
        QTRY_COMPARE_WITH_TIMEOUT(answer.count(), 1, Timeout);
        QVERIFY(answer.first().second);
        // The delete is refused at once by returning false, so its callback is never awaited.
        QVERIFY(!m_camera->requestDeleteFiles({f}, {}, [](const ic::DeleteResult &, std::optional<ic::Error>) {}));
        // Neither request touched the target folder or the card.
        QVERIFY(QDir(target.path()).isEmpty());
        QVERIFY(QFile::exists(m_card->path(QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"))));
    }

    // Requests for the files of a camera that is gone are each answered once,
    // off the caller's thread, and a burst of them starts no thread per
    // request: the answers here wait until every request is made.
    void goneCameraAnswersOnOneThread()
    {
        QVERIFY(openCard());
        auto f = file(QStringLiteral("IMG_0001.JPG"));
        // Only the file stays held; the test drops its camera and recorder.
        m_camera.reset();
        m_recorder.reset();
        constexpr int Requests = 64;
        std::promise<void> allAsked;
        std::shared_future<void> asked = allAsked.get_future().share();
        std::mutex mutex;
        std::set<std::thread::id> threads;
        std::atomic<int> answers{0};
        std::atomic<int> failed{0};
        for (int i = 0; i < Requests; ++i) {
            // Each answer blocks until all 64 requests are made. An answer run on the calling
            // thread would therefore stall this loop, and a thread per request would put many ids
            // in the set.
            auto answer = [&, asked](bool isError) {
                asked.wait();
                {
                    std::lock_guard lock(mutex);
                    threads.insert(std::this_thread::get_id());
                }
                failed += isError ? 1 : 0;
                ++answers;
            };
            // Odd indexes ask for thumbnails and even ones for downloads, 32 of each.
            if (i % 2)
                f->requestThumbnailData([answer](std::optional<QByteArray>, std::optional<ic::Error> e) { answer(bool(e)); });
            else
                f->requestDownload({QDir::tempPath(), QStringLiteral("never.JPG"), true},
                                   [answer](const ic::DownloadResult &, std::optional<ic::Error> e) { answer(bool(e)); });
        }
        allAsked.set_value();
        QTRY_COMPARE_WITH_TIMEOUT(answers.load(), Requests, Timeout);
        // Every request fails, because its camera is gone.
        QCOMPARE(failed.load(), Requests);
        std::lock_guard lock(mutex);
        // All answers shared one thread, and that thread was not the test's.
        QCOMPARE(threads.size(), size_t(1));
        QVERIFY(!threads.count(std::this_thread::get_id()));
    }
};

QTEST_GUILESS_MAIN(TestGPhotoCamera)
#include "tst_gphoto_camera.moc"
