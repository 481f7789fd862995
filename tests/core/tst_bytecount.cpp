/*
 * Checks formatByteCount against a table of byte counts and the exact text expected for each. The
 * rows cover unit boundaries, rounding, dropped decimals, negative values and both ends of the
 * qint64 range. Each row of formats_data becomes one run of formats, which compares the formatted
 * text with the row's text.
 */
#include "core/ByteCount.h"

#include <QTest>

#include <limits>

class TestByteCount : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows imply decimal units of 1000, not 1024: 999 stays in bytes and 1000 becomes 1 KB. KB
    // shows no decimals, MB one and GB and above two, with trailing zeros dropped. Rounding comes
    // before the unit is picked, so 999999 rounds to 1000 KB and is shown as 1 MB.
    void formats_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");

        // Zero is the one count shown in KB rather than bytes, while 1 and -1 take the singular
        // word.
        QTest::newRow("zero") << qint64(0) << "Zero KB";
        QTest::newRow("one byte") << qint64(1) << "1 byte";
        QTest::newRow("two bytes") << qint64(2) << "2 bytes";
        QTest::newRow("largest byte count") << qint64(999) << "999 bytes";
        QTest::newRow("one KB") << qint64(1000) << "1 KB";
        QTest::newRow("KB rounds down") << qint64(1499) << "1 KB";
        QTest::newRow("KB rounds half up") << qint64(1500) << "2 KB";
        QTest::newRow("KB has no decimals") << qint64(123456) << "123 KB";
        QTest::newRow("KB rounding into MB") << qint64(999999) << "1 MB";
        QTest::newRow("999.5 KB is 1 MB") << qint64(999500) << "1 MB";
        QTest::newRow("MB with one decimal") << qint64(1500000) << "1.5 MB";
        QTest::newRow("MB drops a zero decimal") << qint64(2000000) << "2 MB";
        QTest::newRow("MB rounds to one decimal") << qint64(12345678) << "12.3 MB";
        QTest::newRow("MB rounding into GB") << qint64(999999999) << "1 GB";
        QTest::newRow("GB with two decimals") << qint64(1234567890) << "1.23 GB";
        QTest::newRow("GB drops a trailing zero") << qint64(1500000000) << "1.5 GB";
        QTest::newRow("GB whole") << qint64(4000000000) << "4 GB";
        QTest::newRow("TB with two decimals") << qint64(2345000000000) << "2.35 TB";
        // min() has no positive qint64 of the same size, yet the expected text mirrors max() with
        // a minus sign.
        QTest::newRow("largest count") << std::numeric_limits<qint64>::max() << "9.22 EB";
        // Negative counts follow the same unit and rounding rules with a leading minus.
        QTest::newRow("negative byte") << qint64(-1) << "-1 byte";
        QTest::newRow("negative bytes") << qint64(-999) << "-999 bytes";
        QTest::newRow("negative MB") << qint64(-1500000) << "-1.5 MB";
        QTest::newRow("smallest count") << std::numeric_limits<qint64>::min() << "-9.22 EB";
    }
    void formats()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(formatByteCount(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TestByteCount)
#include "tst_bytecount.moc"
