// A device that goes away while its catalogue is read or in the middle of a
// run, through libgphoto2's PTP driver (and, for a run, the whole core with
// deletion on): nothing stops for good, the process lives on, and no file is
// lost or shown with facts it does not have.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include <QDirIterator>
#include <QTest>

using namespace gphototest;

class TestGPhotoUnplug : public QObject {
    Q_OBJECT

    enum Cut { InsideAnAnswer, BetweenRequests, ForGood };
private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void deviceGoesAwayDuringARun_data()
    {
        QTest::addColumn<int>("cut");
        // The connection ends in the middle of an answer for the second
        // file, or between two of its requests, so that the next request
        // and the session's end are written to a closed connection; the
        // device can be reached again.
        QTest::newRow("cut inside an answer") << int(InsideAnAnswer);
        QTest::newRow("cut between requests") << int(BetweenRequests);
        // The device is gone once the first file is saved, while the second
        // is being read.
        QTest::newRow("gone for good") << int(ForGood);
    }

    void deviceGoesAwayDuringARun()
    {
        QFETCH(int, cut);
        const bool forGood = cut == ForGood;
        PtpIpPeer peer;
        QList<QByteArray> originals;
        std::vector<uint32_t> handles;
        for (int i = 0; i < 5; ++i) {
            // The second file is large enough to be read in more than one request.
            const PtpIpPeer::File file = PtpIpPeer::patternFile("IMG_000" + std::to_string(i) + ".JPG",
                                                                i == 1 ? 20 << 20 : 3 << 20, uint32_t(i));
            originals.append(QByteArray(reinterpret_cast<const char *>(file.data.data()), qsizetype(file.data.size())));
            handles.push_back(peer.addFile("DCIM/100APPLE", file));
        }
        if (cut == ForGood) {
            // The second file's read is still unanswered when the device goes.
            for (uint16_t read : {PtpIpPeer::OpGetObject, PtpIpPeer::OpGetPartialObject})
                peer.answerLate(read, handles[1], std::chrono::seconds(20));
        } else if (cut == InsideAnAnswer) {
            peer.dropConnectionDuringDownload(handles[1], 1 << 20);
        } else {
            peer.dropConnectionAfterAnswering(PtpIpPeer::OpGetPartialObject, handles[1]);
        }
        QVERIFY(peer.start());

        AttachedCamera attached(QString::fromStdString(peer.model()), QString::fromStdString(peer.portPath()));
        const auto &library = attached.library;
        const auto &engine = attached.engine;
        QTRY_VERIFY_WITH_TIMEOUT(!library->isLoading(), 30000);
        QList<MediaItem> items = library->items();
        QCOMPARE(items.size(), 5);
        std::sort(items.begin(), items.end(), [](const MediaItem &a, const MediaItem &b) { return a.filename < b.filename; });

        QTemporaryDir destination;
        TransferOptions options;
        options.destinationURL = destination.path();
        options.deleteFromDeviceAfterTransfer = true;
        auto run = engine->start(items, options);
        if (forGood) {
            QTRY_VERIFY_WITH_TIMEOUT(!engine->jobs().isEmpty()
                                         && engine->jobs().front()->state() == TransferJob::State::deletedFromDevice,
                                     30000);
            peer.stop();
        }
        QVERIFY(QTest::qWaitFor([&run] { return run.isReady(); }, 60000));

        int saved = 0;
        for (int i = 0; i < engine->jobs().size(); ++i) {
            const auto &job = engine->jobs().at(i);
            const QString path = QDir(destination.path()).filePath(job->item().filename);
            if (job->state() == TransferJob::State::deletedFromDevice) {
                ++saved;
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadOnly));
                QVERIFY2(file.readAll() == originals.at(i), qPrintable(path));
                QVERIFY(!peer.hasObject(handles[size_t(i)]));
            } else {
                QCOMPARE(job->state(), TransferJob::State::failed);
                QVERIFY(!job->errorMessage().value_or(QString()).isEmpty());
                QVERIFY2(!QFile::exists(path), qPrintable(path));
                QVERIFY(peer.hasObject(handles[size_t(i)]));
            }
        }
        QCOMPARE(engine->jobs().at(1)->state(), TransferJob::State::failed);
        if (forGood)
            QCOMPARE(saved, 1);
        else
            QCOMPARE(saved, 4);
        // Nothing else: no part of the file that was cut off.
        QDir dir(destination.path());
        QCOMPARE(dir.entryList(QDir::Files | QDir::Hidden | QDir::System).size(), saved);
    }

    // The connection fails while the catalogue is read. A device that can be
    // reached again is read whole on a new session; one that is gone leaves
    // the files read so far, each with its true facts, the loading ended and
    // an error said, never a list silently cut short.
    void catalogueCutShort_data()
    {
        QTest::addColumn<bool>("forGood");
        QTest::newRow("cut between requests") << false;
        QTest::newRow("gone for good") << true;
    }

    void catalogueCutShort()
    {
        QFETCH(bool, forGood);
        PtpIpPeer peer;
        peer.addManyFiles(300, 100, 2048); // DCIM/100APPLE to 102APPLE
        // Half-way through the second folder.
        const uint32_t middle = peer.handleOf("DCIM/101APPLE/IMG_0150.JPG");
        if (forGood)
            peer.answerLate(PtpIpPeer::OpGetObjectInfo, middle, std::chrono::seconds(20));
        else
            peer.dropConnectionAfterAnswering(PtpIpPeer::OpGetObjectInfo, middle);
        QVERIFY(peer.start());

        auto [camera, recorder] = openRecorded(peer);
        const auto filesListed = [&camera] {
            const auto items = camera->catalogue();
            return std::count_if(items.begin(), items.end(), [](const std::shared_ptr<ic::CameraItem> &item) {
                return std::dynamic_pointer_cast<ic::CameraFile>(item) != nullptr;
            });
        };
        if (forGood) {
            // The first folder is read; the walk waits inside the second.
            QTRY_VERIFY_WITH_TIMEOUT(filesListed() >= 100, 30000);
            peer.stop();
        }
        QTRY_COMPARE_WITH_TIMEOUT(recorder->completes(), 1, 30000);

        int files = 0;
        for (const auto &item : camera->catalogue()) {
            auto file = std::dynamic_pointer_cast<ic::CameraFile>(item);
            if (!file)
                continue;
            ++files;
            QCOMPARE(file->fileSize(), 2048);
            QVERIFY(file->creationDate());
        }
        QVERIFY(recorder->removed().empty());
        if (forGood) {
            QVERIFY(files > 0 && files < 300);
            QTRY_COMPARE(recorder->errors(), 1);
        } else {
            QCOMPARE(files, 300);
            QCOMPARE(recorder->errors(), 0);
        }
        camera.reset();
        PtpIpPeer::guardStandardInput();
    }
};

QTEST_GUILESS_MAIN(TestGPhotoUnplug)
#include "tst_gphoto_unplug.moc"
