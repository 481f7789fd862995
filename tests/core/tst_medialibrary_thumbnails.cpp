/*
 * Tests the two ways MediaLibrary fills its thumbnail cache. With requestThumbnail, the library
 * asks the simulated camera at most once per item id and stores the answer's bytes untouched.
 * Thumbnails the camera sends as delegate are stored as 60-quality JPEG instead. Arrivals from
 * both paths are held and published in a coalesced flush step that emits thumbnailCacheChanged
 * once per id, so tests poll with QTRY and use noFlushTask to show that nothing was queued. Each
 * test builds its own CatalogueRig, adds files, binds, and often completes the catalogue and waits
 * for its flush to drain before spying.
 */
#include "catalogue_fixture.h"

#include "core/MediaLibrary.h"

#include "imagecapture/SerialQueue.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QTest>

#include <future>

using ic::sim::FileSpec;

namespace {

// A nullopt thumbnail gives a file that answers a request with no data.
FileSpec withThumbnail(const QString &name, std::optional<QByteArray> thumbnail)
{
    FileSpec spec;
    spec.name = name;
    spec.size = 10;
    spec.thumbnail = std::move(thumbnail);
    return spec;
}

QImage sampleImage(QColor colour = Qt::red)
{
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Encodes exactly as the delegate path is expected to, so tests can compare the cached bytes with
// this output byte for byte.
QByteArray jpeg60(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 60);
    return bytes;
}

} // namespace

class TestMediaLibraryThumbnails : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void cleanup();

    void requestedDataIsStoredUntouched_data();
    void requestedDataIsStoredUntouched();
    void deviceIsAskedOnce();
    void unknownIdIsNotMarked();
    void answerWithoutDataIsNotAskedAgain();
    void pendingDelegateDataDoesNotStopARequest();
    void delegateThumbnailIsJpeg();
    void delegateThumbnailThatIsDropped_data();
    void delegateThumbnailThatIsDropped();
    void delegateReplacesCachedBytes();
    void requestAndDelegateInOneStep();
    void newCatalogueIsAskedAgain();
    void dataForRemovedItemIsStillFlushed();
    void answerAfterLibraryIsGone();
};

void TestMediaLibraryThumbnails::cleanup()
{
    QTRY_VERIFY_WITH_TIMEOUT(CatalogueRig::noFlushTask(), 5000);
}

void TestMediaLibraryThumbnails::requestedDataIsStoredUntouched_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("jpeg") << jpeg60(sampleImage());
    QTest::newRow("not an image") << QByteArrayLiteral("plain text, not an image");
    // Empty data is still an answer: it is cached under the id, unlike a file that has no
    // thumbnail at all.
    QTest::newRow("empty") << QByteArray();
}

void TestMediaLibraryThumbnails::requestedDataIsStoredUntouched()
{
    QFETCH(QByteArray, data);
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), data));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    const QString id = MediaLibrary::itemID(*file);

    QSignalSpy cacheSpy(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    // Published through the coalesced step, not at arrival.
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));
    QCOMPARE(rig.library->thumbnailCache().value(id), data);
    QCOMPARE(cacheSpy.count(), 1);
    QCOMPARE(file->thumbnailRequests(), 1);
}

void TestMediaLibraryThumbnails::deviceIsAskedOnce()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("data")));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    const QString id = MediaLibrary::itemID(*file);

    // Twice before the answer has come, then again after it has been cached.
    rig.library->requestThumbnail(id);
    // The id is marked at request time, so this second call, made before the answer, does not
    // reach the device. The call after caching does not reach it either, and the mark stays.
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    QCOMPARE(file->thumbnailRequests(), 1);
    QVERIFY(rig.library->requestedThumbnails().contains(id));
}

void TestMediaLibraryThumbnails::unknownIdIsNotMarked()
{
    CatalogueRig rig;
    QVERIFY(rig.bind());
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("data")));
    const QString id = MediaLibrary::itemID(*file);

    // The library has no such item yet, so the id is neither marked nor sent. A later request,
    // once the item is added, still reaches the device.
    rig.library->requestThumbnail(id);
    QVERIFY(rig.library->requestedThumbnails().isEmpty());
    QCOMPARE(file->thumbnailRequests(), 0);

    QVERIFY(rig.add({file}));
    rig.library->requestThumbnail(id);
    QVERIFY(rig.library->requestedThumbnails().contains(id));
    QVERIFY(rig.service.waitForIdle());
    QCOMPARE(file->thumbnailRequests(), 1);
    QTRY_COMPARE(rig.library->thumbnailCache().value(id), QByteArrayLiteral("data"));
}

void TestMediaLibraryThumbnails::answerWithoutDataIsNotAskedAgain()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), std::nullopt));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    // Waits out the flush caused by the catalogue, so that the spy and noFlushTask see only the
    // request.
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    const QString id = MediaLibrary::itemID(*file);

    QSignalSpy cacheSpy(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    // No data, so no task: nothing arms a flush.
    QVERIFY(CatalogueRig::noFlushTask());
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    // An answer without data still leaves the id marked, so it is never asked again, and the cache
    // and spy stay empty.
    QCOMPARE(file->thumbnailRequests(), 1);
    QVERIFY(rig.library->requestedThumbnails().contains(id));
    QVERIFY(rig.library->thumbnailCache().isEmpty());
    QCOMPARE(cacheSpy.count(), 0);
}

void TestMediaLibraryThumbnails::pendingDelegateDataDoesNotStopARequest()
{
    CatalogueRig rig;
    const QByteArray requested = QByteArrayLiteral("requested");
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), requested));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    const QString id = MediaLibrary::itemID(*file);

    QSignalSpy cacheSpy(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    // A delegate thumbnail waiting for its step does not mark the id, so the request below still
    // goes to the device.
    rig.camera->sendThumbnail(file, sampleImage());
    QVERIFY(rig.service.waitForIdle());
    QVERIFY(!rig.library->thumbnailCache().contains(id)); // waiting for the step
    QVERIFY(rig.library->requestedThumbnails().isEmpty());

    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    QCOMPARE(file->thumbnailRequests(), 1);
    // The requested data arrived last, so it is the one published, once.
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));
    // Both arrivals fell into one step and the later one won, giving a single notification.
    QCOMPARE(rig.library->thumbnailCache().value(id), requested);
    QCOMPARE(cacheSpy.count(), 1);
}

void TestMediaLibraryThumbnails::delegateThumbnailIsJpeg()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), std::nullopt));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    const QString id = MediaLibrary::itemID(*file);

    const QImage image = sampleImage(QColor(10, 200, 30));
    rig.camera->sendThumbnail(file, image);
    QVERIFY(rig.service.waitForIdle());
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));
    const QByteArray bytes = rig.library->thumbnailCache().value(id);
    QCOMPARE(bytes, jpeg60(image));
    // Starts with the JPEG start-of-image marker and decodes back to the 32 by 24 source size.
    QVERIFY(bytes.startsWith("\xff\xd8"));
    QCOMPARE(QImage::fromData(bytes).size(), image.size());
    // The delegate path neither marks nor asks.
    QVERIFY(rig.library->requestedThumbnails().isEmpty());
    QCOMPARE(file->thumbnailRequests(), 0);
}

void TestMediaLibraryThumbnails::delegateThumbnailThatIsDropped_data()
{
    QTest::addColumn<QString>("what");
    // Three inputs the delegate path drops: no image at all, a null QImage, and an image sent for
    // a folder rather than a file.
    QTest::newRow("no image") << "no image";
    QTest::newRow("null image") << "null image";
    QTest::newRow("folder") << "folder";
}

void TestMediaLibraryThumbnails::delegateThumbnailThatIsDropped()
{
    QFETCH(QString, what);
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), std::nullopt));
    // A folder item is added alongside the file so that the third case has a non-file target.
    const auto folder = rig.camera->makeFolder(QStringLiteral("DCIM"));
    QVERIFY(rig.add({folder, file}));
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    QTRY_VERIFY(CatalogueRig::noFlushTask());

    QSignalSpy cacheSpy(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    if (what == QLatin1String("no image"))
        rig.camera->sendThumbnail(file, std::nullopt);
    else if (what == QLatin1String("null image"))
        rig.camera->sendThumbnail(file, QImage());
    else
        rig.camera->sendThumbnail(folder, sampleImage());
    QVERIFY(rig.service.waitForIdle());
    // Nothing was queued for a step.
    QVERIFY(CatalogueRig::noFlushTask());
    QVERIFY(rig.library->thumbnailCache().isEmpty());
    QCOMPARE(cacheSpy.count(), 0);
}

void TestMediaLibraryThumbnails::delegateReplacesCachedBytes()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("first")));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    const QString id = MediaLibrary::itemID(*file);
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    QTRY_COMPARE(rig.library->thumbnailCache().value(id), QByteArrayLiteral("first"));
    QTRY_VERIFY(CatalogueRig::noFlushTask());

    QSignalSpy cacheSpy(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    const QImage image = sampleImage(Qt::blue);
    // A delegate image for an id already cached from a request overwrites those bytes. This gives
    // one notification and no second entry.
    rig.camera->sendThumbnail(file, image);
    QVERIFY(rig.service.waitForIdle());
    QTRY_COMPARE(rig.library->thumbnailCache().value(id), jpeg60(image));
    QCOMPARE(cacheSpy.count(), 1);
    QCOMPARE(rig.library->thumbnailCache().size(), 1);
}

void TestMediaLibraryThumbnails::requestAndDelegateInOneStep()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("requested")));
    const auto other = rig.file(withThumbnail(QStringLiteral("B.JPG"), QByteArrayLiteral("other")));
    QVERIFY(rig.add({file, other}));
    QVERIFY(rig.bind());
    QVERIFY(rig.complete());
    QTRY_VERIFY(CatalogueRig::noFlushTask());
    const QString id = MediaLibrary::itemID(*file);

    QSignalSpy cacheSpy(rig.library.get(), &MediaLibrary::thumbnailCacheChanged);
    QSignalSpy itemsSpy(rig.library.get(), &MediaLibrary::itemsChanged);
    // The camera answers the request before it sends the delegate thumbnail.
    rig.library->requestThumbnail(id);
    rig.library->requestThumbnail(MediaLibrary::itemID(*other));
    const QImage image = sampleImage(Qt::yellow);
    // Three arrivals fall into one step; the two for the same id collapse, with the later delegate
    // image winning. So the spy counts two ids, not three arrivals, and no item changes.
    rig.camera->sendThumbnail(file, image);
    QVERIFY(rig.service.waitForIdle());
    QTRY_COMPARE(rig.library->thumbnailCache().size(), 2);
    QCOMPARE(rig.library->thumbnailCache().value(id), jpeg60(image));
    // One notification per id in the step; no item change.
    QCOMPARE(cacheSpy.count(), 2);
    QCOMPARE(itemsSpy.count(), 0);
}

void TestMediaLibraryThumbnails::newCatalogueIsAskedAgain()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("data")));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    const QString id = MediaLibrary::itemID(*file);
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));

    QVERIFY(rig.bind()); // the same camera again: everything is forgotten and replayed
    QVERIFY(rig.library->thumbnailCache().isEmpty());
    QVERIFY(rig.library->rawFiles().contains(id));
    rig.library->requestThumbnail(id);
    QVERIFY(rig.service.waitForIdle());
    // Rebinding cleared both the cache and the marks, so the same file is asked a second time.
    QCOMPARE(file->thumbnailRequests(), 2);
    QTRY_VERIFY(rig.library->thumbnailCache().contains(id));
}

void TestMediaLibraryThumbnails::dataForRemovedItemIsStillFlushed()
{
    CatalogueRig rig;
    const auto file = rig.file(withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("data")));
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    QTRY_COMPARE(rig.library->items().size(), 1);
    const QString id = MediaLibrary::itemID(*file);

    // The device sends the removal right after answering the request.
    rig.library->requestThumbnail(id);
    // The removal is queued right behind the request's answer.
    rig.camera->removeItems({file});
    QVERIFY(rig.service.waitForIdle());
    QVERIFY(!rig.library->rawFiles().contains(id));
    // The answer is still flushed into the cache, although the item has left both the raw files
    // and the item list.
    QTRY_COMPARE(rig.library->thumbnailCache().value(id), QByteArrayLiteral("data"));
    QVERIFY(rig.library->items().isEmpty());
}

void TestMediaLibraryThumbnails::answerAfterLibraryIsGone()
{
    CatalogueRig rig;
    FileSpec spec = withThumbnail(QStringLiteral("A.JPG"), QByteArrayLiteral("data"));
    const auto file = rig.file(spec);
    QVERIFY(rig.add({file}));
    QVERIFY(rig.bind());
    QTRY_VERIFY(CatalogueRig::noFlushTask());

    // Hold the camera's queue so that the answer comes after the library has ended.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the camera's queue, so the request below stays pending until release is set.
    rig.camera->queue().post([released] { released.wait(); });
    rig.library->requestThumbnail(MediaLibrary::itemID(*file));
    std::weak_ptr<MediaLibrary> weak = rig.library;
    // Drops the only reference; the expired check proves that the library is gone before the
    // answer comes.
    rig.library.reset();
    QVERIFY(weak.expired());
    release.set_value();
    QVERIFY(rig.service.waitForIdle());
    // The device still answers once, but nothing queues a flush for the dead library.
    QCOMPARE(file->thumbnailRequests(), 1);
    QVERIFY(CatalogueRig::noFlushTask());
}

QTEST_MAIN(TestMediaLibraryThumbnails)
#include "tst_medialibrary_thumbnails.moc"
