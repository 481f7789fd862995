// The libgphoto2 camera driving libgphoto2's PTP driver over PTP/IP, against
// the test peer that answers as a phone does.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/gphoto/GPhotoCamera.h"
#include "imagecapture/gphoto/GPhotoSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <cstring>

using namespace gphototest;
using namespace std::chrono_literals;
using ic::gphoto::GPhotoCamera;

namespace {

constexpr int Timeout = 30000;

QByteArray bytesOf(const std::vector<uint8_t> &data)
{
    return QByteArray(reinterpret_cast<const char *>(data.data()), static_cast<qsizetype>(data.size()));
}

PtpIpPeer::File photo(const std::string &name, size_t size, uint32_t seed, bool withThumbnail = true)
{
    PtpIpPeer::File file = PtpIpPeer::patternFile(name, size, seed);
    if (withThumbnail)
        file.thumbnail = PtpIpPeer::patternBytes(4000, seed + 1000);
    return file;
}

constexpr quint64 GiB4 = quint64(1) << 32;

using Outcome = std::pair<ic::DownloadResult, std::optional<ic::Error>>;

// Stands in for the desktop's mount of the device: the peer turns every
// client away until the mount is released, if it lets itself be released,
// and unless something else keeps holding the device.
class FakeHolders : public ic::gphoto::DeviceHolders {
public:
    FakeHolders(PtpIpPeer &peer, bool mounted, bool letsGo, bool freesDevice = true)
        : m_peer(peer)
        , m_mounted(mounted)
        , m_letsGo(letsGo)
        , m_freesDevice(freesDevice)
    {
    }
    std::optional<ic::gphoto::DeviceHolder> holderOf(const ic::gphoto::CameraAddress &) override
    {
        std::lock_guard lock(m_mutex);
        if (!m_mounted)
            return std::nullopt;
        return ic::gphoto::DeviceHolder{QStringLiteral("Photo Mounter"), QStringLiteral("gphoto2://fake/")};
    }
    bool release(const ic::gphoto::DeviceHolder &holder) override
    {
        std::lock_guard lock(m_mutex);
        ++m_releases;
        if (holder.mountUri != QLatin1String("gphoto2://fake/") || !m_letsGo)
            return false;
        m_mounted = false;
        if (m_freesDevice)
            m_peer.setHeld(false);
        return true;
    }
    int releases() const
    {
        std::lock_guard lock(m_mutex);
        return m_releases;
    }

private:
    PtpIpPeer &m_peer;
    mutable std::mutex m_mutex;
    bool m_mounted;
    bool m_letsGo;
    bool m_freesDevice;
    int m_releases = 0;
};

} // namespace

class TestGPhotoPtpIp : public QObject {
    Q_OBJECT

    std::unique_ptr<PtpIpPeer> m_peer;
    std::shared_ptr<GPhotoCamera> m_camera;
    std::shared_ptr<CameraRecorder> m_recorder;

    void connectCamera()
    {
        QVERIFY2(m_peer->start(), m_peer->errorString().c_str());
        const RecordedCamera opened = openRecorded(*m_peer);
        m_camera = opened.camera;
        m_recorder = opened.recorder;
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->sessions().size(), size_t(1), Timeout);
        const auto error = m_recorder->sessions().front();
        QVERIFY2(!error, qPrintable(error ? error->localizedDescription : QString()));
    }

    std::shared_ptr<ic::CameraFile> file(const QString &name) { return m_recorder->file(name); }

    // Adds "count" photos of 200,000 bytes without thumbnails to the folder,
    // named IMG_<first>.JPG onwards; returns their names.
    QStringList addPhotos(const std::string &folder, int first, int count)
    {
        QStringList names;
        for (int i = first; i < first + count; ++i) {
            names.append(QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')));
            m_peer->addFile(folder, photo(names.last().toStdString(), 200000, uint32_t(i), false));
        }
        return names;
    }

    // Downloads a file of the catalogue into the folder and waits for the one answer.
    Outcome download(const QString &name, const QString &folder, int timeout = Timeout, bool deleteAfterwards = false)
    {
        std::mutex mutex;
        std::optional<Outcome> answer;
        int calls = 0;
        auto target = file(name);
        if (!target)
            return {{}, ic::Error{-1, QStringLiteral("not in the catalogue")}};
        target->requestDownload({folder, name, true, deleteAfterwards},
                                [&](const ic::DownloadResult &r, std::optional<ic::Error> e) {
            std::lock_guard lock(mutex);
            answer.emplace(r, e);
            ++calls;
        });
        [&] { QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(mutex); return answer.has_value(); }(), timeout); }();
        std::lock_guard lock(mutex);
        [&] { QCOMPARE(calls, 1); }();
        return answer.value_or(Outcome{{}, ic::Error{-1, QStringLiteral("no answer")}});
    }

    // Saves one file, as a run that deletes does, then deletes it and waits
    // for the one answer.
    struct DeleteOutcome {
        std::optional<bool> deleted; // confirmed deleted; nullopt: no answer
        QStringList reasons;
        ic::DeleteResult result;
        std::optional<ic::Error> error;
        qint64 answeredAfterMs = -1; // from the request to the completion
    };
    // With saveFirst false, the caller saved it already, for a run that deletes.
    DeleteOutcome deleteOne(const QString &name, int timeout = Timeout, bool saveFirst = true)
    {
        auto state = std::make_shared<std::pair<std::mutex, DeleteOutcome>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto target = file(name);
        if (!target)
            return {};
        QTemporaryDir saved;
        const Outcome downloaded = saveFirst ? download(name, saved.path(), Timeout, true) : Outcome{};
        if (downloaded.second) {
            qWarning() << "could not save" << name << "before deleting it:" << downloaded.second->localizedDescription;
            return {};
        }
        QElapsedTimer asked;
        asked.start();
        const bool accepted = m_camera->requestDeleteFiles(
            {target},
            [state](const ic::DeleteFailures &failures) {
                std::lock_guard lock(state->first);
                for (const auto &failure : failures)
                    state->second.reasons.append(failure.first);
            },
            [state, calls, target, asked](const ic::DeleteResult &r, std::optional<ic::Error> e) {
                ++*calls;
                std::lock_guard lock(state->first);
                state->second.answeredAfterMs = asked.elapsed();
                state->second.result = r;
                state->second.error = e;
                state->second.deleted =
                    std::find(r.successful.begin(), r.successful.end(), target) != r.successful.end();
            });
        if (!accepted)
            return {};
        [&] {
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] { std::lock_guard lock(state->first); return state->second.deleted.has_value(); }(), timeout);
        }();
        m_deleteCalls.push_back(calls);
        std::lock_guard lock(state->first);
        return state->second;
    }
    std::vector<std::shared_ptr<std::atomic<int>>> m_deleteCalls; // each completion is called once

private Q_SLOTS:
    void initTestCase() { isolateHome(); }

    void init()
    {
        m_peer = std::make_unique<PtpIpPeer>();
        m_peer->addFile("DCIM/100APPLE", photo("IMG_0001.JPG", 50000, 1));
        m_peer->addFile("DCIM/100APPLE", photo("IMG_0002.HEIC", 60000, 2, false));
        PtpIpPeer::File movie = photo("IMG_0003.MOV", 6 * 1024 * 1024 + 777, 3, false);
        movie.captureDate = "20231224T183000";
        m_peer->addFile("DCIM/101APPLE", movie);
    }

    void cleanup()
    {
        for (const auto &calls : m_deleteCalls)
            QCOMPARE(calls->load(), 1);
        m_deleteCalls.clear();
        m_camera.reset(); // closes the session
        m_recorder.reset();
        m_peer.reset();
        PtpIpPeer::guardStandardInput();
    }

    void catalogueAcrossFolders()
    {
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QVERIFY(!m_camera->isLocked());
        struct Expected {
            const char *name, *uti, *folder;
            qint64 size;
            QDateTime date;
        };
        const Expected expected[] = {
            {"IMG_0001.JPG", "public.jpeg", "100APPLE", 50000, QDateTime(QDate(2024, 5, 1), QTime(10, 15))},
            {"IMG_0002.HEIC", "public.heic", "100APPLE", 60000, QDateTime(QDate(2024, 5, 1), QTime(10, 15))},
            {"IMG_0003.MOV", "com.apple.quicktime-movie", "101APPLE", 6 * 1024 * 1024 + 777,
             QDateTime(QDate(2023, 12, 24), QTime(18, 30))},
        };
        for (const auto &e : expected) {
            auto f = file(QString::fromLatin1(e.name));
            QVERIFY2(f, e.name);
            QCOMPARE(f->uti(), QString::fromLatin1(e.uti));
            QCOMPARE(f->fileSize(), e.size);
            QCOMPARE(f->creationDate(), e.date);
            QCOMPARE(f->parentFolder()->name(), QString::fromLatin1(e.folder));
            QCOMPARE(f->parentFolder()->parentFolder()->name(), QStringLiteral("DCIM"));
        }
        int files = 0;
        for (const auto &item : m_recorder->allAdded())
            files += std::dynamic_pointer_cast<ic::CameraFile>(item) ? 1 : 0;
        QCOMPARE(files, 3);
    }

    void catalogueDates_data()
    {
        QTest::addColumn<QString>("capture");
        QTest::addColumn<QString>("modification"); // null: the same as the capture date
        QTest::addColumn<QDateTime>("expected"); // invalid: no date
        const QDateTime may2024(QDate(2024, 5, 1), QTime(10, 15));
        QTest::newRow("capture date alone") << "20240501T101500" << "" << may2024;
        QTest::newRow("capture and modification alike") << "20240501T101500" << QString() << may2024;
        // A date before 1970 is a date like any other, not a missing one.
        QTest::newRow("before 1970") << "19650704T120000" << QString() << QDateTime(QDate(1965, 7, 4), QTime(12, 0));
        QTest::newRow("late on the last day of 1969")
            << "19691231T233000" << QString() << QDateTime(QDate(1969, 12, 31), QTime(23, 30));
        // Tenths of a second, as some cameras send them, change nothing.
        QTest::newRow("tenths of a second") << "20240501T101500.5" << QString() << may2024;
        // A date the device garbles is no date, not 1970 nor a guess.
        QTest::newRow("not a date") << "notadate" << QString() << QDateTime();
        QTest::newRow("cut short") << "2024" << QString() << QDateTime();
    }

    void catalogueDates()
    {
        QFETCH(QString, capture);
        QFETCH(QString, modification);
        QFETCH(QDateTime, expected);
        PtpIpPeer::File dated = photo("IMG_0010.JPG", 1000, 10);
        dated.captureDate = capture.toStdString();
        if (!modification.isNull())
            dated.modificationDate = modification.toStdString();
        m_peer->addFile("DCIM/100APPLE", dated);
        PtpIpPeer::File undated = photo("IMG_0011.JPG", 1000, 11);
        undated.captureDate.clear();
        undated.modificationDate = "";
        m_peer->addFile("DCIM/100APPLE", undated);

        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QCOMPARE(file(QStringLiteral("IMG_0010.JPG"))->creationDate(),
                 expected.isValid() ? std::optional(expected) : std::nullopt);
        QCOMPARE(file(QStringLiteral("IMG_0011.JPG"))->creationDate(), std::nullopt);
    }

    // libgphoto2 turns each name into text of the local character set; two
    // names that differ only in characters outside UCS-2 (an emoji) come out
    // alike, and its PTP driver lists the second object under that name no
    // more. The file that is listed is whole and is the first object.
    void namesRenderedAlike()
    {
        m_peer->addFile("DCIM/102APPLE", photo("IMG_\xF0\x9F\x98\x80.JPG", 3000, 20));
        m_peer->addFile("DCIM/102APPLE", photo("IMG_\xF0\x9F\x98\x83.JPG", 4000, 21));
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QStringList names;
        for (const auto &item : m_recorder->allAdded()) {
            auto f = std::dynamic_pointer_cast<ic::CameraFile>(item);
            if (f && f->parentFolder()->name() == QStringLiteral("102APPLE"))
                names.append(f->name().value_or(QString()));
        }
        QCOMPARE(names, QStringList{QStringLiteral("IMG_??.JPG")});
        QCOMPARE(file(names.front())->fileSize(), 3000);

        QTemporaryDir target;
        std::mutex mutex;
        std::optional<std::pair<ic::DownloadResult, std::optional<ic::Error>>> answer;
        file(names.front())->requestDownload({target.path(), QStringLiteral("IMG.JPG"), true},
                                             [&](const ic::DownloadResult &r, std::optional<ic::Error> e) {
                                                 std::lock_guard lock(mutex);
                                                 answer.emplace(r, e);
                                             });
        QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(mutex); return answer.has_value(); }(), Timeout);
        QVERIFY(!answer->second);
        QFile saved(target.filePath(QStringLiteral("IMG.JPG")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == bytesOf(PtpIpPeer::patternBytes(3000, 20)));
    }

    void deviceHeldByAnotherProgram_data()
    {
        QTest::addColumn<bool>("mounted");
        QTest::addColumn<bool>("letsGo");
        QTest::addColumn<bool>("freesDevice");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("says");
        // Over USB the driver tells that the interface is claimed elsewhere.
        const bool usb = PtpIpPeer::transportFromEnvironment() == PtpIpPeer::Transport::Usb;
        const QString stillFails = usb ? QStringLiteral("Another program is using this device.")
                                       : QStringLiteral("The device could not be opened.");
        QTest::newRow("the desktop's mount lets go") << true << true << true << true << QString();
        QTest::newRow("the desktop's mount stays") << true << false << true << false
                                                   << "Photo Mounter is using this device";
        // The mount went, yet the device still cannot be opened: its own
        // reason, not the mount's.
        QTest::newRow("the mount lets go, the device still fails") << true << true << false << false << stillFails;
        QTest::newRow("held by no mount") << false << false << true << false << stillFails;
    }

    void deviceHeldByAnotherProgram()
    {
        QFETCH(bool, mounted);
        QFETCH(bool, letsGo);
        QFETCH(bool, freesDevice);
        QFETCH(bool, opens);
        QFETCH(QString, says);
        m_peer->setHeld(true);
        QVERIFY2(m_peer->start(), m_peer->errorString().c_str());
        auto holders = std::make_shared<FakeHolders>(*m_peer, mounted, letsGo, freesDevice);
        m_camera = GPhotoCamera::create({QStringLiteral("peer"), QStringLiteral("iPhone"), std::nullopt},
                                        {QString::fromStdString(m_peer->model()), QString::fromStdString(m_peer->portPath())},
                                        holders);
        m_recorder = std::make_shared<CameraRecorder>();
        m_camera->setDelegate(m_recorder);
        m_camera->requestOpenSession();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->sessions().size(), size_t(1), Timeout);
        const auto error = m_recorder->sessions().front();
        QCOMPARE(holders->releases(), mounted ? 1 : 0);
        if (opens) {
            QVERIFY2(!error, qPrintable(error ? error->localizedDescription : QString()));
            QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
            QVERIFY(file(QStringLiteral("IMG_0001.JPG")));
            return;
        }
        QVERIFY(error);
        QVERIFY2(error->localizedDescription.startsWith(says), qPrintable(error->localizedDescription));
        // The library's own words stay in the log.
        QVERIFY(!error->localizedDescription.contains(QLatin1String("PTP")));
        QVERIFY(!error->localizedDescription.contains(QLatin1String("(null)")));
    }

    void thumbnails()
    {
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        std::mutex mutex;
        std::vector<std::pair<QString, std::optional<QByteArray>>> answers;
        for (const char *name : {"IMG_0001.JPG", "IMG_0002.HEIC"}) {
            file(QString::fromLatin1(name))->requestThumbnailData(
                [&, name](std::optional<QByteArray> data, std::optional<ic::Error>) {
                    std::lock_guard lock(mutex);
                    answers.emplace_back(QString::fromLatin1(name), data);
                });
        }
        QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(mutex); return answers.size() == 2; }(), Timeout);
        // Thumbnails are served newest first: find each answer by its file.
        if (answers[0].first != QStringLiteral("IMG_0001.JPG"))
            std::swap(answers[0], answers[1]);
        QCOMPARE(answers[0].first, QStringLiteral("IMG_0001.JPG"));
        QCOMPARE(answers[0].second, bytesOf(PtpIpPeer::patternBytes(4000, 1001)));
        QCOMPARE(answers[1].first, QStringLiteral("IMG_0002.HEIC"));
        QVERIFY(!answers[1].second); // the device has no preview for it: none, and nothing stops
    }

    void downloadOfSeveralMegabytes()
    {
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QTemporaryDir target;
        std::mutex mutex;
        std::optional<std::pair<ic::DownloadResult, std::optional<ic::Error>>> answer;
        int calls = 0;
        file(QStringLiteral("IMG_0003.MOV"))
            ->requestDownload({target.path(), QStringLiteral("IMG_0003.MOV"), true},
                              [&](const ic::DownloadResult &r, std::optional<ic::Error> e) {
                                  std::lock_guard lock(mutex);
                                  answer.emplace(r, e);
                                  ++calls;
                              });
        QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(mutex); return answer.has_value(); }(), Timeout);
        QVERIFY2(!answer->second, qPrintable(answer->second ? answer->second->localizedDescription : QString()));
        const QByteArray expected = bytesOf(PtpIpPeer::patternBytes(6 * 1024 * 1024 + 777, 3));
        QFile saved(target.filePath(QStringLiteral("IMG_0003.MOV")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.size(), expected.size());
        QVERIFY(saved.readAll() == expected);
        QCOMPARE(answer->first.byteCount, expected.size());
        QCOMPARE(answer->first.contentHash, *ic::hashFile(saved.fileName()));
        QCOMPARE(calls, 1);
    }

    // The driver names the object it deletes only in its debug line.
    void deletes_data()
    {
        QTest::addColumn<quint16>("response");
        QTest::addColumn<bool>("kept"); // the device answers as above but keeps the object
        QTest::addColumn<bool>("deleted");
        QTest::addColumn<QString>("reason");
        QTest::newRow("confirmed") << quint16(PtpIpPeer::ResponseOk) << false << true << QString();
        QTest::newRow("access denied") << quint16(PtpIpPeer::ResponseAccessDenied) << false << false
                                       << QStringLiteral("The device refused to delete the file.");
        QTest::newRow("write protected") << quint16(PtpIpPeer::ResponseObjectWriteProtected) << false << false
                                         << QStringLiteral("The device refused to delete the file.");
        QTest::newRow("answered OK, kept") << quint16(PtpIpPeer::ResponseOk) << true << false
                                           << QStringLiteral("The device reported the file deleted but still holds it.");
    }

    void deletes()
    {
        QFETCH(quint16, response);
        QFETCH(bool, kept);
        QFETCH(bool, deleted);
        QFETCH(QString, reason);
        const uint32_t handle = m_peer->handleOf("DCIM/100APPLE/IMG_0001.JPG");
        m_peer->setDeleteResponse(handle, response);
        if (kept)
            m_peer->keepOnDelete(handle);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        auto target = file(QStringLiteral("IMG_0001.JPG"));

        const DeleteOutcome outcome = deleteOne(QStringLiteral("IMG_0001.JPG"));
        QVERIFY(outcome.deleted.has_value());
        QVERIFY(!outcome.error);
        const ic::DeleteResult *result = &outcome.result;
        const QStringList &failedReasons = outcome.reasons;
        QCOMPARE(m_peer->hasObject(handle), !deleted);
        const auto catalogue = m_camera->catalogue();
        const bool listed = std::find(catalogue.begin(), catalogue.end(), target) != catalogue.end();
        if (deleted) {
            QCOMPARE(result->successful, ic::CameraItemList{target});
            QVERIFY(result->failed.empty());
            QVERIFY(!listed);
            QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
        } else {
            // The driver reports success for a refused delete: the file must
            // still be found on the device and not be reported deleted.
            QVERIFY(result->successful.empty());
            QCOMPARE(result->failed, ic::CameraItemList{target});
            QCOMPARE(failedReasons, QStringList{reason});
            QVERIFY(listed);
            QVERIFY(m_recorder->removed().empty());
        }
    }

    // Objects whose listed size is not theirs: 0xFFFFFFFF for 4 GiB and
    // more, 0 for a video not yet measured. Each is kept on the device with
    // words a user understands, and nothing stays under the file's name.
    void sizesThatCannotBeTrusted_data()
    {
        QTest::addColumn<bool>("partialReads");
        QTest::addColumn<bool>("mtpSizes");
        QTest::addColumn<quint64>("generatedSize");
        QTest::addColumn<qint64>("reportedSize"); // -1: what the device would tell
        QTest::addColumn<qint64>("listedSize");
        QTest::addColumn<QString>("text");
        const QString tooLarge = QStringLiteral("This file is 4 GB or larger and could not be read whole from this "
                                                "device. It was kept on the device.");
        const QString listedEmpty = QStringLiteral("The device lists this file as empty, and it could not be read to "
                                                   "make sure. It was kept on the device.");
        const quint64 big = GiB4 + (3 << 20) + 5;
        QTest::newRow("4 GiB+, size unknown, partial reads") << true << false << big << qint64(-1)
                                                            << qint64(0xFFFFFFFF) << tooLarge;
        QTest::newRow("4 GiB+, size unknown, one GetObject") << false << false << big << qint64(-1)
                                                            << qint64(0xFFFFFFFF) << tooLarge;
        // libgphoto2 2.5.30 asks such a device neither for the 64-bit size nor
        // for 64-bit parts of an object listed as 0xFFFFFFFF.
        QTest::newRow("4 GiB+, MTP device with 64-bit sizes and reads") << true << true << big << qint64(-1)
                                                                        << qint64(0xFFFFFFFF) << tooLarge;
        QTest::newRow("listed as empty") << true << false << quint64(0) << qint64(0) << qint64(0) << listedEmpty;
    }

    void sizesThatCannotBeTrusted()
    {
        QFETCH(bool, partialReads);
        QFETCH(bool, mtpSizes);
        QFETCH(quint64, generatedSize);
        QFETCH(qint64, reportedSize);
        QFETCH(qint64, listedSize);
        QFETCH(QString, text);
        if (!partialReads && generatedSize > GiB4 && m_peer->transport() == PtpIpPeer::Transport::Usb)
            QSKIP("over USB this file is read whole: largeFileReadWholeOverUsb");
        m_peer->setCapabilities({.partialObject = partialReads, .objectPropList = mtpSizes, .partialObject64 = mtpSizes,
                                 .vendorExtension = mtpSizes ? PtpIpPeer::VendorMtp : PtpIpPeer::VendorMicrosoft});
        PtpIpPeer::File video = photo("IMG_0009.MOV", 300000, 9, false);
        video.generatedSize = generatedSize;
        if (reportedSize >= 0)
            video.reportedSize = uint32_t(reportedSize);
        m_peer->addFile("DCIM/100APPLE", video);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QCOMPARE(file(QStringLiteral("IMG_0009.MOV"))->fileSize(), listedSize);

        QTemporaryDir target;
        const Outcome outcome = download(QStringLiteral("IMG_0009.MOV"), target.path());
        QVERIFY(outcome.second);
        QCOMPARE(outcome.second->localizedDescription, text);
        QVERIFY(QDir(target.path()).isEmpty()); // no file, not even a temporary one
        // Decided without moving the object's bytes.
        QCOMPARE(m_peer->operationCount(PtpIpPeer::OpGetObject), 0);
        QVERIFY(m_peer->operationCount(PtpIpPeer::OpGetPartialObject) <= 1);

        // The camera goes on serving the next file.
        const Outcome next = download(QStringLiteral("IMG_0001.JPG"), target.path());
        QVERIFY2(!next.second, qPrintable(next.second ? next.second->localizedDescription : QString()));
        QCOMPARE(next.first.byteCount, 50000);
    }

    // A device that answers a partial read with more bytes than were asked
    // for: libgphoto2 hands all of them over, so where they land must hold
    // them. The file is kept with words a user understands, nothing stays
    // on disk, and the camera goes on.
    void partsLargerThanAsked_data()
    {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<bool>("unknownSize"); // 4 GiB and more, listed as 0xFFFFFFFF
        QTest::addColumn<uint>("extra");
        QTest::addColumn<QString>("text");
        const QString improper = QStringLiteral("The device did not answer properly. The file was kept on the device.");
        QTest::newRow("one part") << quint64(3 << 20) << false << 65536u << improper;
        QTest::newRow("the first of two parts") << quint64((20 << 20) + 5) << false << 1u << improper;
        // Whether such a file can be read in parts is asked with a read of one byte.
        QTest::newRow("4 GiB+, one byte asked") << GiB4 + 5 << true << 4096u
                                                 << QStringLiteral("This file is 4 GB or larger and could not be read "
                                                                   "whole from this device. It was kept on the device.");
    }

    void partsLargerThanAsked()
    {
        QFETCH(quint64, size);
        QFETCH(bool, unknownSize);
        QFETCH(uint, extra);
        QFETCH(QString, text);
        PtpIpPeer::File video = photo("IMG_0009.MOV", unknownSize ? 0 : size_t(size), 9, false);
        if (unknownSize)
            video.generatedSize = size;
        m_peer->sendMoreThanAsked(m_peer->addFile("DCIM/100APPLE", video), extra);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);

        QTemporaryDir target;
        const Outcome outcome = download(QStringLiteral("IMG_0009.MOV"), target.path());
        QVERIFY(outcome.second);
        QCOMPARE(outcome.second->localizedDescription, text);
        QVERIFY(QDir(target.path()).isEmpty());
        QCOMPARE(m_peer->operationCount(PtpIpPeer::OpGetPartialObject), 1);

        const Outcome next = download(QStringLiteral("IMG_0003.MOV"), target.path());
        QVERIFY2(!next.second, qPrintable(next.second ? next.second->localizedDescription : QString()));
        QCOMPARE(next.first.byteCount, 6 * 1024 * 1024 + 777);
    }

    // A download may let its caller go on once the bytes are in: "received"
    // comes before the completion, the next file is read while this one is
    // saved, and each completion comes with its file on disk under its
    // name, in the order asked. A download for a run that deletes ends whole
    // before it answers, and never calls "received".
    void nextFileReadWhileOneIsSaved()
    {
        m_peer->addFile("DCIM/100APPLE", photo("IMG_0010.JPG", (17 << 20) + 3, 10, false));
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QTemporaryDir target;

        struct Step {
            std::mutex mutex;
            QStringList events;
            QList<ic::DownloadResult> saved;
        };
        auto step = std::make_shared<Step>();
        const auto note = [step](const QString &event) {
            std::lock_guard lock(step->mutex);
            step->events.append(event);
        };
        const auto ask = [&](const QString &name, bool deleting) {
            ic::DownloadOptions options{target.path(), name, true, deleting};
            options.received = [note, name] { note(name + QStringLiteral(" received")); };
            file(name)->requestDownload(options, [step, note, name, &target](const ic::DownloadResult &r,
                                                                              std::optional<ic::Error> e) {
                // On disk, under its name, by the time it is answered.
                const bool onDisk = !e && QFile(QDir(target.path()).filePath(r.savedFilename)).size() == r.byteCount;
                note(name + (onDisk ? QStringLiteral(" saved") : QStringLiteral(" failed")));
                std::lock_guard lock(step->mutex);
                step->saved.append(r);
            });
        };
        const auto events = [step] {
            std::lock_guard lock(step->mutex);
            return step->events;
        };
        ask(QStringLiteral("IMG_0010.JPG"), false);
        QTRY_VERIFY_WITH_TIMEOUT(events().contains(QStringLiteral("IMG_0010.JPG received")), Timeout);
        ask(QStringLiteral("IMG_0003.MOV"), false);
        QTRY_COMPARE_WITH_TIMEOUT(events().size(), 4, Timeout);
        const QStringList got = events();
        QCOMPARE(got.first(), QStringLiteral("IMG_0010.JPG received"));
        QVERIFY(got.indexOf(QStringLiteral("IMG_0010.JPG saved")) >= 0);
        QVERIFY(got.indexOf(QStringLiteral("IMG_0003.MOV received")) < got.indexOf(QStringLiteral("IMG_0003.MOV saved")));
        QVERIFY(got.indexOf(QStringLiteral("IMG_0010.JPG saved")) < got.indexOf(QStringLiteral("IMG_0003.MOV saved")));
        QCOMPARE(QFile(target.filePath(QStringLiteral("IMG_0010.JPG"))).size(), (17 << 20) + 3);

        ask(QStringLiteral("IMG_0001.JPG"), true);
        QTRY_COMPARE_WITH_TIMEOUT(events().size(), 5, Timeout);
        QCOMPARE(events().last(), QStringLiteral("IMG_0001.JPG saved"));
    }

    // Over USB, a device without partial reads sends a file of 4 GB and more
    // in one data phase of unknown length, which libgphoto2 reads up to its
    // short packet: the whole file, checked here byte for byte, and deleted
    // only then. PTP/IP cannot carry it (sizesThatCannotBeTrusted).
    void largeFileReadWholeOverUsb()
    {
        if (m_peer->transport() != PtpIpPeer::Transport::Usb)
            QSKIP("PTP/IP reads no file of 4 GB whole");
        m_peer->setCapabilities({.partialObject = false});
        PtpIpPeer::File video = photo("IMG_0009.MOV", 0, 9, false);
        video.generatedSize = GiB4 + (3 << 20) + 5;
        const uint32_t handle = m_peer->addFile("DCIM/100APPLE", video);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QCOMPARE(file(QStringLiteral("IMG_0009.MOV"))->fileSize(), qint64(0xFFFFFFFF));

        QTemporaryDir target;
        const Outcome outcome = download(QStringLiteral("IMG_0009.MOV"), target.path(), 20 * 60 * 1000, true);
        QVERIFY2(!outcome.second, qPrintable(outcome.second ? outcome.second->localizedDescription : QString()));
        QCOMPARE(quint64(outcome.first.byteCount), video.generatedSize);
        {
            QFile saved(target.filePath(outcome.first.savedFilename));
            QVERIFY(saved.open(QIODevice::ReadOnly));
            QCOMPARE(quint64(saved.size()), video.generatedSize);
            std::vector<uint8_t> expected(8 << 20);
            for (quint64 at = 0; at < video.generatedSize;) {
                const QByteArray got = saved.read(qint64(expected.size()));
                QVERIFY(!got.isEmpty());
                PtpIpPeer::generatedBytes(at, expected.data(), size_t(got.size()));
                QVERIFY2(std::memcmp(got.constData(), expected.data(), size_t(got.size())) == 0,
                         qPrintable(QStringLiteral("differs within the %1 bytes from %2").arg(got.size()).arg(at)));
                at += quint64(got.size());
            }
        }
        QVERIFY(QFile::remove(target.filePath(outcome.first.savedFilename))); // 4 GB less on the test's disk

        const DeleteOutcome deleted = deleteOne(QStringLiteral("IMG_0009.MOV"), Timeout, false);
        QCOMPARE(deleted.deleted, std::optional<bool>(true));
        QVERIFY(!m_peer->hasObject(handle));
        QCOMPARE(m_peer->deleteRequests(), std::vector<uint32_t>{handle});
    }

    // A device that answers after libgphoto2 stopped waiting: the late answer
    // must not be taken for the next request's. The two files have the same
    // size, so only their bytes tell them apart.
    void lateAnswerRenewsTheSession_data()
    {
        QTest::addColumn<quint16>("operation");
        QTest::newRow("download") << quint16(PtpIpPeer::OpGetObject);
        QTest::newRow("delete") << quint16(PtpIpPeer::OpDeleteObject);
    }

    void lateAnswerRenewsTheSession()
    {
        QFETCH(quint16, operation);
        m_peer->addFile("DCIM/102APPLE", photo("IMG_0101.JPG", 40000, 101));
        m_peer->addFile("DCIM/102APPLE", photo("IMG_0102.JPG", 40000, 102));
        const uint32_t late = m_peer->handleOf("DCIM/102APPLE/IMG_0101.JPG");
        m_peer->answerLate(operation, late, 4000ms);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QCOMPARE(m_peer->sessionsOpened(), 1);

        QTemporaryDir target;
        if (operation == PtpIpPeer::OpGetObject) {
            const Outcome first = download(QStringLiteral("IMG_0101.JPG"), target.path());
            QVERIFY(first.second);
            QCOMPARE(first.second->localizedDescription,
                     QStringLiteral("The device did not answer properly. The file was kept on the device."));
            QVERIFY(!QFile::exists(target.filePath(QStringLiteral("IMG_0101.JPG"))));
        } else {
            // The answer was lost, not the delete: asked on the new session,
            // the device no longer has the object, and that is what is told.
            const DeleteOutcome outcome = deleteOne(QStringLiteral("IMG_0101.JPG"));
            QVERIFY(!m_peer->hasObject(late));
            QCOMPARE(outcome.deleted, std::optional<bool>(true));
            QVERIFY(outcome.reasons.isEmpty());
        }

        const Outcome second = download(QStringLiteral("IMG_0102.JPG"), target.path());
        QVERIFY2(!second.second, qPrintable(second.second ? second.second->localizedDescription : QString()));
        QFile saved(target.filePath(second.first.savedFilename));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == bytesOf(PtpIpPeer::patternBytes(40000, 102)));
        QCOMPARE(m_peer->sessionsOpened(), 2);
        QVERIFY(file(QStringLiteral("IMG_0001.JPG"))); // the catalogue stayed
    }

    // A delete that does not end within its time limit: the request is
    // answered as failed, once, and the camera goes on at once with a new
    // session, while the old call is left to end by itself.
    void deleteThatNeverEnds()
    {
        m_peer->addFile("DCIM/102APPLE", photo("IMG_0101.JPG", 40000, 101));
        m_peer->answerLate(PtpIpPeer::OpDeleteObject, m_peer->handleOf("DCIM/102APPLE/IMG_0101.JPG"), 20000ms);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        m_camera->setDeleteTimeLimit(500ms);

        QElapsedTimer timer;
        timer.start();
        const DeleteOutcome outcome = deleteOne(QStringLiteral("IMG_0101.JPG"));
        QCOMPARE(outcome.deleted, std::optional<bool>(false));
        QCOMPARE(outcome.reasons, QStringList{QStringLiteral("The device did not answer in time.")});
        QVERIFY(file(QStringLiteral("IMG_0101.JPG"))); // still listed

        QTemporaryDir target;
        const Outcome next = download(QStringLiteral("IMG_0002.HEIC"), target.path());
        QVERIFY2(!next.second, qPrintable(next.second ? next.second->localizedDescription : QString()));
        QFile saved(target.filePath(next.first.savedFilename));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QVERIFY(saved.readAll() == bytesOf(PtpIpPeer::patternBytes(60000, 2)));
        QCOMPARE(m_peer->sessionsOpened(), 2);
        // Long before the device would have answered.
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    }

    // A delete's time limit holds whatever the device does meanwhile: here
    // its answer is late, the library gives up on it and the session is
    // closed and opened again, each of which waits on the device too. The
    // request is answered at its limit, not once all that is over.
    void deleteAnsweredWithinItsLimit()
    {
        m_peer->addFile("DCIM/102APPLE", photo("IMG_0101.JPG", 40000, 101));
        m_peer->answerLate(PtpIpPeer::OpDeleteObject, m_peer->handleOf("DCIM/102APPLE/IMG_0101.JPG"), 4000ms);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        m_camera->setDeleteTimeLimit(2600ms);

        const DeleteOutcome outcome = deleteOne(QStringLiteral("IMG_0101.JPG"));
        QVERIFY(outcome.deleted.has_value());
        QVERIFY2(outcome.answeredAfterMs < 2600 + 1500, qPrintable(QString::number(outcome.answeredAfterMs)));
    }

    // Two objects whose names read the same: libgphoto2 lists one, deletes
    // the one it resolved, and the other must not make that delete look
    // refused.
    void deleteWhileAnotherObjectSharesTheName()
    {
        const uint32_t first = m_peer->addFile("DCIM/104APPLE", photo("IMG_0500.JPG", 30000, 500));
        const uint32_t second = m_peer->addFile("DCIM/104APPLE", photo("IMG_0500.JPG", 30000, 501));
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        const DeleteOutcome outcome = deleteOne(QStringLiteral("IMG_0500.JPG"));
        QCOMPARE(outcome.deleted, std::optional<bool>(true));
        QVERIFY(outcome.reasons.isEmpty());
        QCOMPARE(int(m_peer->hasObject(first)) + int(m_peer->hasObject(second)), 1);
    }

    // Downloads go ahead of the thumbnails a grid asked for, and of those the
    // newest come first. A slow first download (answered after a second,
    // within libgphoto2's patience) holds the worker while the rest queue.
    void downloadsGoAheadOfThumbnails()
    {
        for (int i = 0; i < 150; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "THB_%04d.JPG", i);
            m_peer->addFile("DCIM/103APPLE", photo(name, 2000, uint32_t(200 + i)));
        }
        m_peer->answerLate(PtpIpPeer::OpGetObject, m_peer->handleOf("DCIM/100APPLE/IMG_0001.JPG"), 1000ms);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        std::mutex mutex;
        std::vector<QString> order;
        QTemporaryDir target;
        auto downloadNamed = [&](const QString &name) {
            file(name)->requestDownload({target.path(), name, true},
                                        [&, name](const ic::DownloadResult &, std::optional<ic::Error> error) {
                                            std::lock_guard lock(mutex);
                                            order.push_back(error ? QStringLiteral("failed ") + name : name);
                                        });
        };
        downloadNamed(QStringLiteral("IMG_0001.JPG"));
        std::vector<QString> expected = {QStringLiteral("IMG_0001.JPG"), QStringLiteral("IMG_0002.HEIC")};
        for (int i = 0; i < 150; ++i) {
            const QString name = QStringLiteral("THB_%1.JPG").arg(i, 4, 10, QLatin1Char('0'));
            file(name)->requestThumbnailData([&, name](std::optional<QByteArray>, std::optional<ic::Error>) {
                std::lock_guard lock(mutex);
                order.push_back(name);
            });
            expected.insert(expected.begin() + 2, name);
        }
        downloadNamed(QStringLiteral("IMG_0002.HEIC"));
        QTRY_VERIFY_WITH_TIMEOUT([&] { std::lock_guard lock(mutex); return order.size() == 152; }(), Timeout);
        std::lock_guard lock(mutex);
        QCOMPARE(order, expected);
    }

    void lockedPhoneUnlocksLater_data()
    {
        QTest::addColumn<bool>("placeholder");
        QTest::newRow("empty placeholder storage") << true;
        QTest::newRow("no storage") << false;
    }

    void lockedPhoneUnlocksLater()
    {
        QFETCH(bool, placeholder);
        m_peer->setLocked(true, placeholder);
        connectCamera();
        QTRY_VERIFY_WITH_TIMEOUT(m_camera->isLocked(), Timeout);
        QCOMPARE(m_recorder->completes(), 0); // still loading while locked
        QVERIFY(!file(QStringLiteral("IMG_0001.JPG")));

        m_peer->unlock();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QVERIFY(!m_camera->isLocked());
        QVERIFY(file(QStringLiteral("IMG_0001.JPG")));
        QVERIFY(file(QStringLiteral("IMG_0003.MOV")));
    }

    // While downloads follow one another the device is theirs: no wait for
    // events comes between them, which over USB holds the device for tens
    // of milliseconds each time. Events keep on the device meanwhile, and
    // are heard once the requests pause.
    void noEventWaitsBetweenDownloads()
    {
        if (m_peer->transport() != PtpIpPeer::Transport::Usb)
            QSKIP("only a USB device's interrupt pipe shows the host's waits for events");
        const QStringList names = addPhotos("DCIM/102APPLE", 100, 6);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        // Each file takes 100 ms: the run lasts several poll intervals.
        m_peer->setThrottle(2e6, std::chrono::milliseconds(1));
        QTemporaryDir target;
        // Any poll under way before the first download has ended with it.
        QVERIFY(!download(names.first(), target.path()).second);
        const int before = m_peer->eventReads();
        for (const QString &name : names.mid(1)) {
            const Outcome outcome = download(name, target.path());
            QVERIFY2(!outcome.second, qPrintable(outcome.second ? outcome.second->localizedDescription : QString()));
        }
        QCOMPARE(m_peer->eventReads(), before);

        m_peer->addFile("DCIM/102APPLE", photo("IMG_0199.JPG", 3000, 399, false));
        QTRY_VERIFY_WITH_TIMEOUT(file(QStringLiteral("IMG_0199.JPG")) != nullptr, Timeout);
        QVERIFY(m_peer->eventReads() > before);
    }

    // A transfer that goes on and on still hears the device's events, if
    // less often than an idle camera: a file added while it runs shows
    // before it ends.
    void eventsHeardDuringALongTransfer()
    {
        const QStringList names = addPhotos("DCIM/103APPLE", 300, 8);
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        // A second per file: the run lasts longer than a busy camera waits
        // between polls.
        m_peer->setThrottle(200e3, std::chrono::milliseconds(1));
        QTemporaryDir target;
        QVERIFY(!download(names.first(), target.path()).second);
        m_peer->addFile("DCIM/103APPLE", photo("IMG_0399.JPG", 3000, 599, false));
        int heardBefore = -1;
        for (int i = 1; i < names.size(); ++i) {
            const Outcome outcome = download(names[i], target.path());
            QVERIFY2(!outcome.second, qPrintable(outcome.second ? outcome.second->localizedDescription : QString()));
            if (heardBefore < 0 && file(QStringLiteral("IMG_0399.JPG")))
                heardBefore = i;
        }
        QVERIFY2(heardBefore > 0, "the file added during the transfer was not heard of while it ran");
    }

    // A file removed on the device while a transfer runs is heard of only
    // once the transfer pauses; asked for meanwhile, the device no longer
    // knows it, and that is what its job says.
    void fileRemovedDuringATransfer()
    {
        m_peer->addFile("DCIM/102APPLE", photo("IMG_0201.JPG", 200000, 201, false));
        m_peer->addFile("DCIM/102APPLE", photo("IMG_0202.JPG", 200000, 202, false));
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        QTemporaryDir target;
        QVERIFY(!download(QStringLiteral("IMG_0201.JPG"), target.path()).second);
        QVERIFY(m_peer->removeObject(m_peer->handleOf("DCIM/102APPLE/IMG_0202.JPG")));
        const Outcome outcome = download(QStringLiteral("IMG_0202.JPG"), target.path());
        QVERIFY(outcome.second);
        QCOMPARE(outcome.second->localizedDescription, QStringLiteral("The file is no longer on the device."));
        QVERIFY(!QFile::exists(target.filePath(QStringLiteral("IMG_0202.JPG"))));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
        QCOMPARE(m_peer->sessionsOpened(), 1);
    }

    void filesAddedAndRemovedByEvents()
    {
        connectCamera();
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->completes(), 1, Timeout);
        const size_t before = m_recorder->added().size();

        PtpIpPeer::File added = photo("IMG_0004.JPG", 30000, 4);
        added.captureDate = "20220314T091500";
        m_peer->addFile("DCIM/100APPLE", added);
        QTRY_VERIFY_WITH_TIMEOUT(file(QStringLiteral("IMG_0004.JPG")) != nullptr, Timeout);
        QCOMPARE(m_recorder->added().size(), before + 1);
        QCOMPARE(file(QStringLiteral("IMG_0004.JPG"))->fileSize(), 30000);
        // The device's date, not the time it was heard of.
        QCOMPARE(file(QStringLiteral("IMG_0004.JPG"))->creationDate(), QDateTime(QDate(2022, 3, 14), QTime(9, 15)));

        auto gone = file(QStringLiteral("IMG_0002.HEIC"));
        QVERIFY(m_peer->removeObject(m_peer->handleOf("DCIM/100APPLE/IMG_0002.HEIC")));
        QTRY_COMPARE_WITH_TIMEOUT(m_recorder->removed().size(), size_t(1), Timeout);
        QCOMPARE(m_recorder->removed().front(), ic::CameraItemList{gone});
        QCOMPARE(m_recorder->completes(), 1);
    }
};

QTEST_GUILESS_MAIN(TestGPhotoPtpIp)
#include "tst_gphoto_ptpip.moc"
