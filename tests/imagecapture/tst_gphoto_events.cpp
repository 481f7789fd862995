// Which of the texts libgphoto2's PTP driver gives for events it has no type
// for mean that the files on the device may have changed, so that the camera
// reads its folders again for those and only those.

#include "imagecapture/gphoto/GPhotoSupport.h"

#include <QTest>

class TestGPhotoEvents : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void unknownEvents_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("changesFiles");
        QTest::newRow("object removed") << QByteArray("PTP ObjectRemoved, Param1 0000002a") << true;
        QTest::newRow("storage added") << QByteArray("PTP StoreAdded, Param1 00010001") << true;
        QTest::newRow("storage removed") << QByteArray("PTP StoreRemoved, Param1 00010001") << true;
        QTest::newRow("vendor removal") << QByteArray("Object Removed") << true;
        QTest::newRow("storage info changed") << QByteArray("PTP Event 400c, Param1 00010001") << true;
        QTest::newRow("property changed") << QByteArray("PTP Property 5001 changed") << false;
        // A code or handle that merely contains the digits of a removal.
        QTest::newRow("other event, handle 0x4003") << QByteArray("PTP Event c008, Param1 00004003") << false;
        QTest::newRow("vendor event 0x4004 of its own range") << QByteArray("PTP Event c400, Param1 00004004") << false;
        QTest::newRow("empty") << QByteArray("") << false;
    }

    void unknownEvents()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, changesFiles);
        QCOMPARE(ic::gphoto::unknownEventChangesFiles(text.constData()), changesFiles);
    }

    void noText() { QVERIFY(!ic::gphoto::unknownEventChangesFiles(nullptr)); }
};

QTEST_GUILESS_MAIN(TestGPhotoEvents)
#include "tst_gphoto_events.moc"
