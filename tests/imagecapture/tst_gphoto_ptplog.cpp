// Reading libgphoto2's log back: the requests its PTP driver sends, and the
// device's answers from the hex dumps of what was read; and the rule that a
// log function is listened to only while no other thread is in the library.
// The dumps are made by libgphoto2's own formatter.

#include "imagecapture/gphoto/GPhotoLibrary.h"
#include "imagecapture/gphoto/PtpLog.h"

#include <gphoto2/gphoto2-port-log.h>

#include <QDateTime>
#include <QTest>

#include <atomic>
#include <thread>

using namespace ic::gphoto;

namespace {

// Appends the low byte and then the next byte, so 0x3801 becomes 0x01 0x38, the little-endian
// order that both PTP over USB and PTP/IP use.
void put16(QByteArray &b, int v)
{
    b.append(char(v & 0xFF)).append(char(v >> 8 & 0xFF));
}

void put32(QByteArray &b, quint32 v)
{
    // Writes the low half before the high half, so 0x00010001 becomes 01 00 01 00.
    put16(b, int(v & 0xFFFF));
    put16(b, int(v >> 16));
}

void putString(QByteArray &b, const QString &text)
{
    // An empty string is one zero count byte with no terminator, as the modification date in
    // objectInfos shows.
    if (text.isEmpty()) {
        b.append(char(0));
        return;
    }
    // The count includes the terminating zero unit: "IMG_0001.JPG" has 12 units, so the count is
    // 13 and 26 bytes of text plus 2 zero bytes follow.
    b.append(char(text.size() + 1));
    for (const QChar unit : text)
        put16(b, unit.unicode());
    put16(b, 0);
}

// Builds an object's dataset as 52 bytes of fixed fields followed by four counted strings, so the
// name's count byte sits at offset 52. Only storage, size and parent are read back by the tests.
QByteArray objectInfo(quint32 storage, quint32 size, quint32 parent, const QString &name, const QString &capture,
                      const QString &modification)
{
    QByteArray b;
    put32(b, storage);
    put16(b, 0x3801); // JPEG
    put16(b, 0);
    put32(b, size);
    put16(b, 0x3801);
    put32(b, 4000);
    put32(b, 160);
    put32(b, 120);
    put32(b, 4032);
    put32(b, 3024);
    put32(b, 24);
    put32(b, parent);
    put16(b, 0);
    put32(b, 0);
    put32(b, 0);
    putString(b, name);
    putString(b, capture);
    putString(b, modification);
    putString(b, QString());
    return b;
}

// Builds a USB container whose 12-byte header counts itself: length, type, code, transaction. An
// empty response container is therefore exactly 12 bytes.
QByteArray usbContainer(int type, int code, quint32 transaction, const QByteArray &payload)
{
    QByteArray b;
    put32(b, quint32(12 + payload.size()));
    put16(b, type);
    put16(b, code);
    put32(b, transaction);
    return b + payload;
}

// Builds a PTP/IP packet whose 8-byte header holds the length, which includes the header, and the
// type.
QByteArray ipPacket(quint32 type, const QByteArray &payload)
{
    QByteArray b;
    put32(b, quint32(8 + payload.size()));
    put32(b, type);
    return b + payload;
}

// What the tap heard while libgphoto2 dumped each read as its port or
// PTP/IP reader does.
std::vector<LogLine> dumped(const std::vector<std::pair<QByteArray, const char *>> &reads)
{
    // If the tap cannot have the library to itself within 10 seconds, no lines come back, and the
    // callers' checks on the line count then fail instead of hanging.
    LogTap tap(LogTap::Depth::Data, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!tap.listening())
        return {};
    for (const auto &[data, message] : reads)
        gp_log_data("test", data.constData(), unsigned(data.size()), message, data.size(), data.size());
    return tap.lines();
}

} // namespace

class TestPtpLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void requests_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("code"); // -1: not a request
        QTest::addColumn<QList<quint32>>("params");
        QTest::newRow("delete, handle and storage")
            << QByteArray("Sending PTP_OC 0x100b (Delete object) (0x3,0x0) request...") << 0x100b
            << QList<quint32>{3, 0};
        QTest::newRow("read, one parameter") << QByteArray("Sending PTP_OC 0x1009 (Get object) (0xfffffffe) request...")
                                             << 0x1009 << QList<quint32>{0xfffffffe};
        QTest::newRow("partial read, three") << QByteArray("Sending PTP_OC 0x101b (Get partial object) (0x1a2b,0x100000,0x100000) request...")
                                             << 0x101b << QList<quint32>{0x1a2b, 0x100000, 0x100000};
        QTest::newRow("no parameters") << QByteArray("Sending PTP_OC 0x1001 (Get device info) request...") << 0x1001
                                       << QList<quint32>{};
        QTest::newRow("a name with parentheses") << QByteArray("Sending PTP_OC 0x9805 (Get object prop list (MTP)) (0x5) request...")
                                                 << 0x9805 << QList<quint32>{5};
        // A parameter wider than 32 bits still yields the request and its code, but with no
        // parameters at all rather than a truncated value.
        QTest::newRow("longer than 32 bits")
            << QByteArray("Sending PTP_OC 0x100b (Delete object) (0x123456789,0x0) request...") << 0x100b
            << QList<quint32>{};
        // Only lines that end in "request..." count; the line announcing a data phase is refused.
        QTest::newRow("its data, not a request") << QByteArray("Sending PTP_OC 0x100c (Send object info) data...")
                                                 << -1 << QList<quint32>{};
        QTest::newRow("other text") << QByteArray("Deleting file 'IMG_0001.JPG' in folder '/store_00010001'...") << -1
                                    << QList<quint32>{};
    }

    void requests()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, code);
        QFETCH(QList<quint32>, params);
        // Passes the bytes as a view without a terminator, so the parser must stop at the view's
        // length.
        const auto request = ptpRequestIn(std::string_view(line.constData(), size_t(line.size())));
        QCOMPARE(request.has_value(), code >= 0);
        if (!request)
            return;
        QCOMPARE(int(request->code), code);
        QCOMPARE(QList<quint32>(request->params.begin(), request->params.end()), params);
    }

    // Every length a dump can have, as libgphoto2 formats it; a read of more
    // than 1 MiB is dumped only in part, and read back as that part.
    void hexDumpsRoundTrip()
    {
        // The sizes include zero and one byte, sizes on each side of 16, and one size past 2 MiB,
        // which is 2097155 bytes.
        for (const int size : {0, 1, 15, 16, 17, 255, 4096, 2 * 1024 * 1024 + 3}) {
            QByteArray data(size, Qt::Uninitialized);
            for (int i = 0; i < size; ++i)
                data[i] = char((i * 131 + size) & 0xFF);
            const auto lines = dumped({{data, "Read   %lld = 0x%llx bytes from port:"}});
            QCOMPARE(lines.size(), size_t(1));
            const auto back = hexDumpBytes(lines.front().text);
            QVERIFY2(back.has_value(), lines.front().text.substr(0, 200).c_str());
            // For every size up to 1 MiB, left() returns the whole array; for the largest size,
            // only the first 1048576 bytes are expected back.
            QCOMPARE(*back, data.left(1024 * 1024));
        }
        QVERIFY(!hexDumpBytes("Sending PTP_OC 0x1009 (Get object) (0x3) request..."));
    }

    // The device's side of one transaction over each transport, however the
    // reads cut it, with the writes and the event channel left out.
    void answers()
    {
        const QByteArray info = objectInfo(0x00010001, 5000, 7, QStringLiteral("IMG_0001.JPG"),
                                           QStringLiteral("20240501T101500"), QStringLiteral("20240502T080000"));
        {
            // A data container and a response container share transaction 9. The info payload is
            // 146 bytes: 52 fixed, plus 27 for the name, 33 for each date and 1 for the empty
            // string.
            const QByteArray stream = usbContainer(2, 0x1008, 9, info) + usbContainer(3, 0x2001, 9, {});
            const auto lines = dumped({{stream.left(512), "Read   %lld = 0x%llx bytes from port:"},
                                       {QByteArray("\x0c\x00\x00\x00", 4), "Wrote  %lld = 0x%llx bytes to port:"},
                                       {stream.mid(512), "Read   %lld = 0x%llx bytes from port:"}});
            // The 12-byte write logged between the reads must be skipped, not taken as part of the
            // device's stream.
            const PtpAnswer answer = ptpAnswerIn(lines, PtpTransport::Usb);
            QVERIFY(answer.hasData);
            // The announced length is the data container's length minus its 12-byte header: 158 −
            // 12 = 146.
            QCOMPARE(answer.announcedLength, std::optional<std::uint64_t>(info.size()));
            QCOMPARE(answer.data, info);
            QCOMPARE(answer.response, std::optional<std::uint16_t>(0x2001));
        }
        {
            // A refusal in place of the data phase.
            const auto lines = dumped({{usbContainer(3, 0x2009, 4, {}), "Read   %lld = 0x%llx bytes from port:"}});
            // A response container alone, with no data container before it, means no data and
            // yields the response code.
            const PtpAnswer answer = ptpAnswerIn(lines, PtpTransport::Usb);
            QVERIFY(!answer.hasData);
            QCOMPARE(answer.response, std::optional<std::uint16_t>(0x2009));
        }
        {
            QByteArray start;
            put32(start, 9);
            // The total length is written as two 32-bit halves, with the high half zero.
            put32(start, quint32(info.size()));
            put32(start, 0);
            QByteArray end;
            put32(end, 9);
            QByteArray response;
            put16(response, 0x2001);
            put32(response, 9);
            put32(response, 42);
            const QByteArray startPacket = ipPacket(9, start);
            // The end packet's body is the transaction followed by the data, 4 + 146 bytes, so the
            // whole packet is 158 bytes.
            const QByteArray endPacket = ipPacket(12, end + info);
            const QByteArray responsePacket = ipPacket(7, response);
            // Each header is read apart from its body, and the end packet's body is read in two
            // pieces of 20 and 130 bytes, so the answer must be joined across reads.
            const auto lines = dumped({{startPacket.left(8), "ptpip/generic_read header:"},
                                       {startPacket.mid(8), "ptpip/generic_read data:"},
                                       {endPacket.left(8), "ptpip/generic_read header:"},
                                       {endPacket.mid(8, 20), "ptpip/generic_read data:"},
                                       {endPacket.mid(28), "ptpip/generic_read data:"},
                                       {responsePacket.left(8), "ptpip/generic_read header:"},
                                       {responsePacket.mid(8), "ptpip/generic_read data:"}});
            const PtpAnswer answer = ptpAnswerIn(lines, PtpTransport::Ip);
            QCOMPARE(answer.announcedLength, std::optional<std::uint64_t>(info.size()));
            QCOMPARE(answer.data, info);
            QCOMPARE(answer.response, std::optional<std::uint16_t>(0x2001));
            // The one response parameter, 42, follows the code and the transaction in the response
            // packet.
            QCOMPARE(answer.responseParams, std::vector<std::uint32_t>{42});
        }
        // With no lines at all, no response is reported.
        QVERIFY(!ptpAnswerIn({}, PtpTransport::Ip).response);
    }

    void objectInfos()
    {
        // An emoji is two UTF-16 units.
        const QString name = QStringLiteral("Caf\u00e9 \U0001F600.HEIC");
        // A size of 0xFFFFFFFF checks that the full unsigned 32-bit range survives parsing.
        const QByteArray data = objectInfo(0x00020001, 0xFFFFFFFF, 0x1f, name, QStringLiteral("20240501T101500"),
                                           QString());
        const auto info = parseObjectInfo(data);
        QVERIFY(info);
        QCOMPARE(info->storageId, 0x00020001u);
        QCOMPARE(info->size, 0xFFFFFFFFu);
        QCOMPARE(info->parent, 0x1fu);
        QCOMPARE(info->name, name);
        QCOMPARE(info->captureDate, QStringLiteral("20240501T101500"));
        QCOMPARE(info->modificationDate, QString());
        // 51 bytes stop one byte short of the 52 fixed bytes.
        QVERIFY(!parseObjectInfo(data.left(51)));
        // The name has 12 units, so its count is 13 and it needs bytes 53 through 80; 60 bytes cut
        // it off.
        QVERIFY(!parseObjectInfo(data.left(60))); // the name runs past the end
    }

    void shownNames_data()
    {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("told");
        QTest::addColumn<bool>("same");
        QTest::newRow("plain") << "IMG_0001.JPG" << "IMG_0001.JPG" << true;
        QTest::newRow("converted") << "Caf\u00e9.jpg" << "Caf\u00e9.jpg" << true;
        QTest::newRow("not converted") << "Caf?.jpg" << "Caf\u00e9.jpg" << true;
        // Two question marks stand for the emoji's two UTF-16 units.
        QTest::newRow("an emoji") << "??.jpg" << QStringLiteral("\U0001F600.jpg") << true;
        QTest::newRow("another name") << "IMG_0002.JPG" << "IMG_0001.JPG" << false;
        // A question mark matches only a character that could not be shown, not a plain letter
        // such as "e".
        QTest::newRow("a question mark is not any letter") << "Caf?.jpg" << "Cafe.jpg" << false;
        QTest::newRow("case") << "img_0001.jpg" << "IMG_0001.JPG" << false;
        QTest::newRow("no name") << "<none>" << "" << true;
        QTest::newRow("a name is not none") << "<none>" << "IMG_0001.JPG" << false;
    }

    void shownNames()
    {
        QFETCH(QString, shown);
        QFETCH(QString, told);
        QFETCH(bool, same);
        QCOMPARE(sameShownName(shown, told), same);
    }

    void dates_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid: none
        // The time is a local time; the zone and offset rows prove that such suffixes do not move
        // the result.
        const QDateTime may(QDate(2024, 5, 1), QTime(10, 15, 0));
        QTest::newRow("plain") << "20240501T101500" << may;
        QTest::newRow("tenths") << "20240501T101500.0" << may;
        QTest::newRow("zone ignored") << "20240501T101500Z" << may;
        QTest::newRow("offset ignored") << "20240501T101500+0200" << may;
        QTest::newRow("too short") << "2024" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
    }

    void dates()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        // No date is expected to give 0 seconds.
        QCOMPARE(ptpDateSeconds(text), expected.isValid() ? expected.toSecsSinceEpoch() : 0);
    }

    // A tap waits for every other thread to leave the library, keeps new
    // callers out while it listens, and lets them in as soon as it stops.
    void tapHasTheLibraryAlone()
    {
        using namespace std::chrono;
        std::atomic<bool> release{false};
        std::atomic<bool> inside{false};
        // Holds a library call open until it is released, so the tap below finds another thread
        // inside the library.
        std::thread holder([&] {
            const LibraryCall call;
            inside = true;
            while (!release)
                std::this_thread::yield();
        });
        // Tapping must not begin until the holder is surely inside.
        QTRY_VERIFY(inside.load());
        {
            // The 100 ms deadline passes while the holder is still inside, so this tap gives up.
            const LogTap tap(LogTap::Depth::Requests, steady_clock::now() + milliseconds(100));
            QVERIFY(!tap.listening());
        }
        // The holder is released only after the failed tap is gone, so that tap could never have
        // seen the library free.
        release = true;
        holder.join();

        std::atomic<bool> entered{false};
        std::atomic<bool> enteredWhileTapped{false};
        std::atomic<bool> tapping{false};
        std::thread caller;
        {
            // With no thread inside the library, the tap gets it at once.
            LogTap tap(LogTap::Depth::Requests, steady_clock::now() + seconds(10));
            QVERIFY(tap.listening());
            tapping = true;
            caller = std::thread([&] {
                const LibraryCall call;
                // Records whether the tap was still on when this thread got in; tapping is cleared
                // just before the tap ends, so true would mean the caller entered too early.
                enteredWhileTapped = tapping.load();
                entered = true;
            });
            // Time for a caller that is not held back to get in.
            std::this_thread::sleep_for(milliseconds(100));
            QVERIFY(!entered);
            // A line logged from the tapping thread itself is heard.
            gp_log(GP_LOG_DEBUG, "test", "a line");
            QCOMPARE(tap.lines().size(), size_t(1));
            tapping = false;
        }
        // Joining after the tap's scope ends succeeds only because ending the tap lets the caller
        // in.
        caller.join();
        QVERIFY(entered);
        QVERIFY(!enteredWhileTapped);

        // Stopping from inside the log lets callers in while the tapping
        // thread goes on inside its call.
        std::atomic<bool> late{false};
        {
            LogTap tap(LogTap::Depth::Requests, steady_clock::now() + seconds(10));
            // The tapping thread may hold a library call of its own while it listens.
            const LibraryCall call;
            // A watch that returns true on a line ends the tap from inside the log callback.
            tap.watch([](const LogLine &line) { return line.text == "the request"; });
            gp_log(GP_LOG_DEBUG, "test", "the request");
            QVERIFY(!tap.listening());
            gp_log(GP_LOG_DEBUG, "test", "after it");
            // "after it" was logged after the tap stopped, so only the first line is kept.
            QCOMPARE(tap.lines().size(), size_t(1));
            // Another thread gets in while this thread's call is still open; if stopping did not
            // release the library, the join below would hang.
            std::thread other([&] {
                const LibraryCall otherCall;
                late = true;
            });
            other.join();
            QVERIFY(late);
        }
    }
};

// Builds a main function that needs no GUI and runs the test class.
QTEST_GUILESS_MAIN(TestPtpLog)
#include "tst_gphoto_ptplog.moc"
