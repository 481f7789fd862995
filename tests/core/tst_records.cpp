/*
 * Tests the core value records: how LibraryFilter turns each date preset into a range of local
 * instants, the equality and hashing of ConnectedDevice, MediaItem and LibraryFilter, the raw
 * texts and labels of the enumerations, and the change signals of TransferJob. The date cases are
 * fixed dates of the Berlin calendar, so initTestCase stops the run unless the system zone is
 * Europe/Berlin. The helpers below build filters from a preset and optional custom dates, and walk
 * every case of an enumeration through allCases, rawValue and fromRawValue. Each *_data slot feeds
 * rows to the test slot of the same name.
 */
#include "core/ConnectedDevice.h"
#include "core/LibraryFilter.h"
#include "core/MediaItem.h"
#include "core/TransferJob.h"
#include "core/TransferOptions.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>

#include <optional>

// Registers DatePreset and std::optional<DateRange> with the meta-type system so they can be used
// as QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(DatePreset)
Q_DECLARE_METATYPE(std::optional<DateRange>)

namespace {

// A wall-clock moment in the local time zone (Europe/Berlin under CTest).
QDateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    // A QDateTime built from a date and a time alone is local time, so QCOMPARE against a UTC
    // value compares the same instant, not the written fields.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

// The default arguments are invalid QDateTimes, so a caller can pass only a preset and the filter
// keeps its own default custom dates.
LibraryFilter filterWith(DatePreset preset, QDateTime from = {}, QDateTime to = {})
{
    LibraryFilter f;
    f.datePreset = preset;
    // Only a valid date overrides the field; an invalid one leaves the default from the
    // LibraryFilter constructor in place.
    if (from.isValid())
        f.customFrom = from;
    if (to.isValid())
        f.customTo = to;
    return f;
}

// Collects rawValue of each case in allCases order, so comparing the result with a literal list
// checks both the texts and the order of the cases.
template<typename E>
QStringList rawTexts()
{
    QStringList texts;
    for (E c : allCases<E>())
        texts << rawValue(c);
    return texts;
}

// For each case the raw text must parse back to that case, the same text with an upper-cased first
// letter must parse to nothing, and empty or unknown text must parse to nothing.
template<typename E>
void checkRoundTrip()
{
    for (E c : allCases<E>()) {
        QCOMPARE(fromRawValue<E>(rawValue(c)), std::optional<E>(c));
        // Letter case counts: an upper-cased first letter names no case.
        QString upper = rawValue(c);
        // For example "photo" becomes "Photo", which must be rejected; matching is case-sensitive.
        upper[0] = upper[0].toUpper();
        // Skipped when the first letter is already upper case, because the text is then unchanged
        // and is a valid raw value.
        if (upper != rawValue(c))
            QCOMPARE(fromRawValue<E>(upper), std::nullopt);
    }
    // A null QString names no case.
    QCOMPARE(fromRawValue<E>(QString()), std::nullopt);
    QCOMPARE(fromRawValue<E>(QStringLiteral("nonsense")), std::nullopt);
}

} // namespace

// Qt Test fixture; each private slot is run as a test function in declaration order, with
// initTestCase first.
class TestRecords : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before every other test, so a wrong zone fails the whole run at once instead of failing
    // the date rows one by one.
    void initTestCase()
    {
        // The daylight-saving cases below are dates of the Berlin calendar.
        QVERIFY2(QTimeZone::systemTimeZoneId() == "Europe/Berlin",
                 "run under CTest, which sets TZ=Europe/Berlin");
    }

    // Each row gives the preset, the instant read as now, the first weekday as an int, the custom
    // dates and the expected range. For the period presets the range runs from local midnight at
    // the start of the period to now; for custom it runs from local midnight of from's day to
    // local midnight after to's day.
    void dateRange_data()
    {
        QTest::addColumn<DatePreset>("preset");
        QTest::addColumn<QDateTime>("now");
        // Stored as an int and cast back to Qt::DayOfWeek in dateRange, so the column needs no
        // extra meta-type registration.
        QTest::addColumn<int>("firstDay");
        QTest::addColumn<QDateTime>("customFrom");
        QTest::addColumn<QDateTime>("customTo");
        QTest::addColumn<std::optional<DateRange>>("expected");

        // 14:30:12 on Wednesday 15 May 2024, the now of most rows.
        const QDateTime wed = local(2024, 5, 15, 14, 30, 12); // a Wednesday
        const int mon = Qt::Monday, sun = Qt::Sunday;
        // Wraps two instants as an expected present range, keeping the rows short.
        auto range = [](QDateTime a, QDateTime b) { return std::optional<DateRange>(DateRange{a, b}); };

        // The all preset yields no range at all, even when the custom dates are set.
        QTest::newRow("all: none, whatever the custom dates")
            << DatePreset::all << wed << mon << local(2020, 1, 1) << local(2020, 1, 2) << std::optional<DateRange>();
        QTest::newRow("today")
            << DatePreset::today << wed << mon << QDateTime() << QDateTime() << range(local(2024, 5, 15), wed);
        // Read at midnight, start and end coincide: the range is present but empty, not absent.
        QTest::newRow("today at its first moment is empty")
            << DatePreset::today << local(2024, 5, 15) << mon << QDateTime() << QDateTime()
            << range(local(2024, 5, 15), local(2024, 5, 15));
        // 23:30 UTC on 14 May is 01:30 on 15 May in Berlin (UTC+2 in summer), so the day starts at
        // local midnight of 15 May while the end stays the UTC instant itself.
        QTest::newRow("today from a UTC instant counts the local day")
            << DatePreset::today << QDateTime(QDate(2024, 5, 14), QTime(23, 30), Qt::UTC) << mon
            << QDateTime() << QDateTime()
            << range(local(2024, 5, 15), QDateTime(QDate(2024, 5, 14), QTime(23, 30), Qt::UTC));
        // On 31 March 2024 Berlin clocks jump from 02:00 to 03:00; the day still starts at its
        // 00:00.
        QTest::newRow("today on a daylight-saving day")
            << DatePreset::today << local(2024, 3, 31, 12) << mon << QDateTime() << QDateTime()
            << range(local(2024, 3, 31), local(2024, 3, 31, 12));
        // Wednesday 15 May in a Monday-first week: the week began on Monday 13 May.
        QTest::newRow("week, weeks start on Monday")
            << DatePreset::week << wed << mon << QDateTime() << QDateTime() << range(local(2024, 5, 13), wed);
        // The same Wednesday in a Sunday-first week: the week began on Sunday 12 May.
        QTest::newRow("week, weeks start on Sunday")
            << DatePreset::week << wed << sun << QDateTime() << QDateTime() << range(local(2024, 5, 12), wed);
        // One second after the week's first midnight, so the range is one second long.
        QTest::newRow("week read on its first day")
            << DatePreset::week << local(2024, 5, 13, 0, 0, 1) << mon << QDateTime() << QDateTime()
            << range(local(2024, 5, 13), local(2024, 5, 13, 0, 0, 1));
        // Saturday 18 May at 23:59:59 is the last moment of the Sunday-first week that began on 12
        // May.
        QTest::newRow("week read on its last day, Sunday first")
            << DatePreset::week << local(2024, 5, 18, 23, 59, 59) << sun << QDateTime() << QDateTime()
            << range(local(2024, 5, 12), local(2024, 5, 18, 23, 59, 59));
        // Thursday 2 January 2025 in a Monday-first week: the week began on 30 December 2024, in
        // the previous year.
        QTest::newRow("week spanning the turn of the year")
            << DatePreset::week << local(2025, 1, 2, 9) << mon << QDateTime() << QDateTime()
            << range(local(2024, 12, 30), local(2025, 1, 2, 9));
        // The month starts at local midnight of 1 May.
        QTest::newRow("month")
            << DatePreset::month << wed << mon << QDateTime() << QDateTime() << range(local(2024, 5, 1), wed);
        // Read exactly at the first moment of March, so the range is empty but present.
        QTest::newRow("month read on its first moment")
            << DatePreset::month << local(2024, 3, 1) << mon << QDateTime() << QDateTime()
            << range(local(2024, 3, 1), local(2024, 3, 1));
        // The year starts at local midnight of 1 January.
        QTest::newRow("year")
            << DatePreset::year << wed << mon << QDateTime() << QDateTime() << range(local(2024, 1, 1), wed);
        // Both custom dates fall on 10 February, and to's 07:05 is earlier than from's 18:45;
        // times are dropped, so the range covers all of 10 February, midnight to midnight.
        QTest::newRow("custom on one day, times of day ignored")
            << DatePreset::custom << wed << mon << local(2024, 2, 10, 18, 45) << local(2024, 2, 10, 7, 5)
            << range(local(2024, 2, 10), local(2024, 2, 11));
        // From 24 December 2023 through 6 January 2024: the end is the midnight that starts 7
        // January, so the whole last day is included.
        QTest::newRow("custom over several days")
            << DatePreset::custom << wed << mon << local(2023, 12, 24, 12) << local(2024, 1, 6, 23, 59, 59)
            << range(local(2023, 12, 24), local(2024, 1, 7));
        // From after to is neither swapped nor rejected: start 20 May, end midnight after 10 May,
        // so the start lies after the end.
        QTest::newRow("custom reversed is returned as it is")
            << DatePreset::custom << wed << mon << local(2024, 5, 20, 9) << local(2024, 5, 10, 9)
            << range(local(2024, 5, 20), local(2024, 5, 11));
        // The end is local midnight of 1 April, which is only 23 hours after the start because of
        // the spring change.
        QTest::newRow("custom ending on the spring change")
            << DatePreset::custom << wed << mon << local(2024, 3, 31, 10) << local(2024, 3, 31, 10)
            << range(local(2024, 3, 31), local(2024, 4, 1));
        // On 27 October Berlin clocks go back from 03:00 to 02:00; the range still ends at local
        // midnight of 28 October, 25 hours after its start.
        QTest::newRow("custom ending on the autumn change")
            << DatePreset::custom << wed << mon << local(2024, 10, 27, 22) << local(2024, 10, 27, 1)
            << range(local(2024, 10, 27), local(2024, 10, 28));
        // 22:30 UTC on 30 June is 00:30 on 1 July in Berlin, so both dates count as 1 July and the
        // range is 1 July to 2 July.
        QTest::newRow("custom dates given in UTC count their local days")
            << DatePreset::custom << wed << mon << QDateTime(QDate(2024, 6, 30), QTime(22, 30), Qt::UTC)
            << QDateTime(QDate(2024, 6, 30), QTime(22, 30), Qt::UTC)
            << range(local(2024, 7, 1), local(2024, 7, 2));
    }
    // Runs each row through filterWith and the two-argument dateRange, so now and the first
    // weekday come from the row and not from the clock or locale.
    void dateRange()
    {
        QFETCH(DatePreset, preset);
        QFETCH(QDateTime, now);
        QFETCH(int, firstDay);
        QFETCH(QDateTime, customFrom);
        QFETCH(QDateTime, customTo);
        QFETCH(std::optional<DateRange>, expected);

        // firstDay is read as an int from the data and cast back to the weekday enum here.
        const auto actual = filterWith(preset, customFrom, customTo).dateRange(now, Qt::DayOfWeek(firstDay));
        // A QCOMPARE failure returns from the test, so the dereferences below happen only when
        // both ranges are present.
        QCOMPARE(actual.has_value(), expected.has_value());
        if (expected) {
            // The two ends are compared one at a time, so a failure shows which end differs.
            QCOMPARE(actual->first, expected->first);
            QCOMPARE(actual->second, expected->second);
        }
    }

    // The last day of a custom range is a calendar day, not 24 hours.
    void customDayLengthFollowsDaylightSaving_data()
    {
        // The day to test and the expected length of that calendar day in hours.
        QTest::addColumn<QDate>("day");
        QTest::addColumn<int>("hours");
        QTest::newRow("spring forward") << QDate(2024, 3, 31) << 23;
        QTest::newRow("autumn back") << QDate(2024, 10, 27) << 25;
        QTest::newRow("ordinary day") << QDate(2024, 5, 15) << 24;
    }
    // With from and to both at noon of one day, the custom range spans exactly that calendar day.
    // Its length in seconds is 23 × 3600 = 82800 on the spring change, 25 × 3600 = 90000 on the
    // autumn change and 86400 otherwise, so the end cannot come from adding a fixed 24 hours.
    void customDayLengthFollowsDaylightSaving()
    {
        QFETCH(QDate, day);
        QFETCH(int, hours);
        // A local noon, which exists and is unambiguous on both change days.
        const QDateTime noon(day, QTime(12, 0));
        const auto range = filterWith(DatePreset::custom, noon, noon).dateRange(noon, Qt::Monday);
        QVERIFY(range);
        // secsTo counts elapsed seconds between the instants, not the difference of wall-clock
        // times.
        QCOMPARE(range->first.secsTo(range->second), qint64(hours) * 3600);
    }

    // The overload without arguments reads the clock and the locale at the call.
    void dateRangeReadsTheCurrentInstant()
    {
        // Even the clock-reading overload returns no range for all.
        QVERIFY(!filterWith(DatePreset::all).dateRange());
        for (DatePreset p : {DatePreset::today, DatePreset::week, DatePreset::month, DatePreset::year}) {
            // The clock is read before and after the call, so the range's end, which is the
            // instant read inside dateRange, must lie between them.
            const QDateTime before = QDateTime::currentDateTime();
            const auto range = filterWith(p).dateRange();
            const QDateTime after = QDateTime::currentDateTime();
            QVERIFY(range);
            QVERIFY(range->second >= before && range->second <= after);
            QVERIFY(range->first <= range->second);
            // Every period preset starts at a local midnight.
            QCOMPARE(range->first.time(), QTime(0, 0));
            // A file dated one second after the read lies outside.
            QVERIFY(!(after.addSecs(1) < range->second));
        }
        // Assumes the week preset gives a range, as the loop has just checked.
        const auto week = filterWith(DatePreset::week).dateRange();
        // The week starts on the system locale's first day of the week, read at the call.
        QCOMPARE(week->first.date().dayOfWeek(), int(QLocale::system().firstDayOfWeek()));
    }

    // Defaults: photos and videos shown, no date restriction and newest first. customTo is the
    // moment of construction and customFrom one year before it, so both are checked against clock
    // reads taken around the constructor.
    void libraryFilterDefaults()
    {
        const QDateTime before = QDateTime::currentDateTime();
        const LibraryFilter f;
        const QDateTime after = QDateTime::currentDateTime();
        QVERIFY(f.showPhotos);
        QVERIFY(f.showVideos);
        QCOMPARE(f.datePreset, DatePreset::all);
        QCOMPARE(f.sortMode, SortMode::dateDesc);
        QVERIFY(f.customTo >= before && f.customTo <= after);
        // The year is subtracted in calendar terms with addYears, so the bounds move the same way
        // as the default.
        QVERIFY(f.customFrom >= before.addYears(-1) && f.customFrom <= after.addYears(-1));
    }

    // Equality compares every field, optional fields included, and equal values must hash equally.
    void equality()
    {
        const ConnectedDevice a{QStringLiteral("id-1"), QStringLiteral("iPhone"), ConnectedDevice::Kind::iPhone, std::nullopt};
        ConnectedDevice b = a;
        QCOMPARE(a, b);
        // Equal values must give equal hashes, or they would be treated as different keys in
        // hashed containers.
        QCOMPARE(qHash(a), qHash(b));
        b.serialNumber = QString(); // present but empty is not absent
        QVERIFY(a != b);
        b = a;
        b.kind = ConnectedDevice::Kind::camera;
        QVERIFY(a != b);

        // Equality goes beyond the id: album, thumbnail and creation date are compared as well.
        MediaItem m{QStringLiteral("IMG_1.JPG_10_0.0"), QStringLiteral("IMG_1.JPG"), MediaItem::MediaKind::photo, 10,
                    QDateTime(QDate(2024, 5, 15), QTime(12, 0)), QStringLiteral("100APPLE"), std::nullopt};
        MediaItem n = m;
        QCOMPARE(m, n);
        n.album = QStringLiteral("101APPLE");
        QVERIFY(m != n); // same id, other album
        n = m;
        n.album = std::nullopt;
        QVERIFY(m != n);
        n = m;
        n.thumbnail = QByteArray(); // empty bytes are not absent bytes
        QVERIFY(m != n);
        n = m;
        // The same instant written in another time zone is the same date.
        n.creationDate = m.creationDate->toUTC();
        // The creation date is compared as an instant, so the UTC form of the same moment is equal
        // and hashes the same.
        QCOMPARE(m, n);
        QCOMPARE(qHash(m), qHash(n));
        // One millisecond later is a different instant and makes the items unequal.
        n.creationDate = m.creationDate->addMSecs(1);
        QVERIFY(m != n);

        // The copy starts equal, including the default custom dates read from the clock at f's
        // construction.
        LibraryFilter f, g = f;
        QCOMPARE(f, g);
        // Filter equality includes the custom dates even when the preset does not use them.
        g.customTo = f.customTo.addDays(1); // counts although the preset is `all`
        QVERIFY(!(f == g));
        g = f;
        g.sortMode = SortMode::nameAsc;
        QVERIFY(!(f == g));
    }

    // The literal lists fix both the raw texts and the order allCases gives for each enumeration.
    void rawTextsAndCases()
    {
        QCOMPARE(rawTexts<ConnectedDevice::Kind>(), QStringList({"iPhone", "iPad", "camera", "other"}));
        QCOMPARE(rawTexts<MediaItem::MediaKind>(), QStringList({"photo", "video"}));
        QCOMPARE(rawTexts<DatePreset>(), QStringList({"all", "today", "week", "month", "year", "custom"}));
        QCOMPARE(rawTexts<SortMode>(), QStringList({"dateDesc", "dateAsc", "sizeDesc", "sizeAsc", "nameAsc"}));
        QCOMPARE(rawTexts<FolderMode>(), QStringList({"none", "yearOnly", "yearMonth", "customSubfolder"}));

        // Each enumeration must round-trip through its raw text.
        checkRoundTrip<ConnectedDevice::Kind>();
        checkRoundTrip<MediaItem::MediaKind>();
        checkRoundTrip<DatePreset>();
        checkRoundTrip<SortMode>();
        checkRoundTrip<FolderMode>();
        // Two explicit case-sensitivity checks: a capital first letter and a lower-cased inner
        // letter are both rejected.
        QCOMPARE(fromRawValue<SortMode>(QStringLiteral("DateDesc")), std::nullopt);
        QCOMPARE(fromRawValue<ConnectedDevice::Kind>(QStringLiteral("iphone")), std::nullopt);
    }

    // Labels are the user-facing texts, checked in allCases order for the three enumerations that
    // have labels.
    void labels()
    {
        QStringList presets, sorts, folders;
        for (auto c : allCases<DatePreset>())
            presets << label(c);
        for (auto c : allCases<SortMode>())
            sorts << label(c);
        for (auto c : allCases<FolderMode>())
            folders << label(c);
        // Compared as whole lists, so both a wording change and a change in case order fail here.
        QCOMPARE(presets, QStringList({"All", "Today", "This week", "This month", "This year", "Date range"}));
        QCOMPARE(sorts, QStringList({"Newest first", "Oldest first", "Largest first", "Smallest first", "Name A-Z"}));
        QCOMPARE(folders, QStringList({"Directly in destination", "Subfolder per year", "Subfolder year/month",
                                       "Custom subfolder name"}));
    }

    // A new job starts pending with no bytes and no message, and gets an id of its own. Each
    // setter emits only its own change signal, once per call, and the stored value is already
    // updated when the signal fires.
    void transferJobPublishesEachFieldOnce()
    {
        // An item with no creation date, album or thumbnail; its size is 1.
        const MediaItem item{QStringLiteral("a_1_0.0"), QStringLiteral("a"), MediaItem::MediaKind::video, 1,
                             std::nullopt, std::nullopt, std::nullopt};
        TransferJob job(item), other(item);
        QCOMPARE(job.item(), item);
        QVERIFY(!job.id().isNull());
        // Two jobs made from the same item still get different ids.
        QVERIFY(job.id() != other.id()); // one job per run and item, never shared
        QCOMPARE(job.state(), TransferJob::State::pending);
        QCOMPARE(job.bytesTransferred(), 0);
        QCOMPARE(job.errorMessage(), std::nullopt);

        QSignalSpy bytes(&job, &TransferJob::bytesTransferredChanged);
        QSignalSpy state(&job, &TransferJob::stateChanged);
        QSignalSpy message(&job, &TransferJob::errorMessageChanged);
        // Each setter below must raise only its own signal; the counts of the other two spies stay
        // unchanged.
        job.setState(TransferJob::State::transferring);
        QCOMPARE(state.count(), 1);
        job.setBytesTransferred(1);
        QCOMPARE(bytes.count(), 1);
        job.setErrorMessage(QStringLiteral("gone"));
        QCOMPARE(message.count(), 1);
        QCOMPARE(state.count(), 1);
        QCOMPARE(bytes.count(), 1);
        QCOMPARE(job.errorMessage(), std::optional<QString>(QStringLiteral("gone")));
        // Observers read the new value when they are told.
        QObject::connect(&job, &TransferJob::stateChanged, &job,
                         [&] { QCOMPARE(job.state(), TransferJob::State::done); });
        // The handler connected above runs during this call and checks that the getter already
        // returns done when stateChanged is emitted.
        job.setState(TransferJob::State::done);
        QCOMPARE(state.count(), 2);
        // The state is also a Qt property, so QML or generic code reading property("state") sees
        // the same value.
        QCOMPARE(job.property("state").value<TransferJob::State>(), TransferJob::State::done);
    }
};

// Generates a main() that runs the fixture with a QCoreApplication; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
