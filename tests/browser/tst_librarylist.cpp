#include "browser/LibraryList.h"

#include <QLocale>
#include <QTest>
#include <QTimeZone>


namespace {

using Kind = MediaItem::MediaKind;

// A record with its date exactly as given.
MediaItem rawItem(const QString &name, Kind kind, qint64 size, std::optional<QDateTime> created)
{
    MediaItem result;
    result.id = name;
    result.filename = name;
    result.kind = kind;
    result.sizeBytes = size;
    result.creationDate = created;
    return result;
}

// A record as the catalogue builds it: the date (given in local time) kept as
// a UTC instant, while the presets' ranges follow the local calendar.
MediaItem item(const QString &name, Kind kind, qint64 size, std::optional<QDateTime> created)
{
    return rawItem(name, kind, size, created ? std::optional<QDateTime>(created->toUTC()) : std::nullopt);
}

QDateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// A Wednesday noon; weeks start on Monday.
const QDateTime kNow = at(2024, 6, 12, 12);

// In library order.
QList<MediaItem> library()
{
    return {
        item("a", Kind::photo, 300, at(2024, 6, 12, 8)),
        item("b", Kind::video, 100, at(2024, 6, 10)), // the first moment of the week
        item("c", Kind::photo, 200, std::nullopt),
        item("d", Kind::photo, 300, kNow),              // the end of every preset's range
        item("e", Kind::video, 200, at(2024, 6, 13, 9)), // after the moment of the run
        item("f", Kind::photo, 50, at(2023, 12, 31, 23, 59, 59)),
        item("g", Kind::photo, 300, at(2024, 6, 12, 8)), // same moment as a
    };
}

QStringList idsOf(const FilteredList &list)
{
    return list.ids();
}

} // namespace

class TestLibraryList : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void filtersAndSorts_data()
    {
        QTest::addColumn<bool>("photos");
        QTest::addColumn<bool>("videos");
        QTest::addColumn<DatePreset>("preset");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("to");
        QTest::addColumn<SortMode>("sort");
        QTest::addColumn<QStringList>("expected");

        const QDateTime from = at(2023, 6, 12);
        const auto row = [&](const char *name, bool photos, bool videos, DatePreset preset, SortMode sort,
                             QStringList expected, QDateTime customFrom = {}, QDateTime customTo = {}) {
            QTest::newRow(name) << photos << videos << preset << (customFrom.isValid() ? customFrom : from)
                                << (customTo.isValid() ? customTo : kNow) << sort << expected;
        };
        using P = DatePreset;
        using S = SortMode;
        row("both kinds off", false, false, P::all, S::dateDesc, {});
        row("both kinds off, a range", false, false, P::year, S::dateDesc, {});
        row("photos only", true, false, P::all, S::dateDesc, {"d", "a", "g", "f", "c"});
        row("videos only", false, true, P::all, S::dateDesc, {"e", "b"});
        row("undated last, newest first", true, true, P::all, S::dateDesc, {"e", "d", "a", "g", "b", "f", "c"});
        row("undated last, oldest first", true, true, P::all, S::dateAsc, {"f", "b", "a", "g", "d", "e", "c"});
        row("today: start kept, end and future dropped", true, true, P::today, S::dateAsc, {"a", "g"});
        row("week starts on the locale's first day", true, true, P::week, S::dateAsc, {"b", "a", "g"});
        row("month", true, true, P::month, S::dateAsc, {"b", "a", "g"});
        row("year drops last year's last second", true, true, P::year, S::dateAsc, {"b", "a", "g"});
        row("custom: one whole day", true, true, P::custom, S::dateAsc, {"a", "g", "d"}, at(2024, 6, 12, 18),
            at(2024, 6, 12, 7));
        row("custom: the day after To is out", true, true, P::custom, S::dateAsc, {"b", "a", "g", "d"},
            at(2024, 6, 10, 13), at(2024, 6, 12));
        row("custom: From after To keeps nothing", true, true, P::custom, S::dateAsc, {}, at(2024, 6, 13),
            at(2024, 6, 10));
        row("custom dates ignored by other presets", true, true, P::all, S::sizeAsc,
            {"f", "b", "c", "e", "a", "d", "g"}, at(2030, 1, 1), at(2020, 1, 1));
        row("size ties in library order, largest first", true, true, P::all, S::sizeDesc,
            {"a", "d", "g", "c", "e", "b", "f"});
        row("size ties in library order, smallest first", true, true, P::all, S::sizeAsc,
            {"f", "b", "c", "e", "a", "d", "g"});
    }

    void filtersAndSorts()
    {
        QFETCH(bool, photos);
        QFETCH(bool, videos);
        QFETCH(DatePreset, preset);
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, to);
        QFETCH(SortMode, sort);
        QFETCH(QStringList, expected);

        LibraryFilter filter;
        filter.showPhotos = photos;
        filter.showVideos = videos;
        filter.datePreset = preset;
        filter.customFrom = from;
        filter.customTo = to;
        filter.sortMode = sort;
        QCOMPARE(idsOf(filterLibrary(library(), filter, kNow, Qt::Monday)), expected);
    }

    void dateTiesKeepLibraryOrderInBothDirections()
    {
        const QDateTime when = at(2024, 1, 1, 10);
        const QList<MediaItem> items{item("x", Kind::photo, 1, when), item("y", Kind::video, 2, when),
                                     item("z", Kind::photo, 3, when)};
        LibraryFilter filter;
        for (SortMode mode : {SortMode::dateDesc, SortMode::dateAsc}) {
            filter.sortMode = mode;
            QCOMPARE(idsOf(filterLibrary(items, filter, kNow)), QStringList({"x", "y", "z"}));
        }
    }

    void namesIgnoreCaseAndKeepLibraryOrder_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::newRow("C") << "C";
        QTest::newRow("en_US") << "en_US";
        QTest::newRow("de_DE") << "de_DE";
    }

    void namesIgnoreCaseAndKeepLibraryOrder()
    {
        QFETCH(QString, locale);
        const QLocale previous;
        QLocale::setDefault(QLocale(locale));
        // Letters beyond ASCII too, at the start of a name or after an ASCII part.
        QList<MediaItem> items;
        for (const char *name : {"IMG_0002.JPG", "Öl 2.JPG", "img_0001.jpg", "img_ä.jpg", "B.jpg", "öl 1.jpg",
                                 "IMG_0001.JPG", "Öl ÜBER.JPG", "IMG_Ä.JPG", "a.jpg", "ÖL 1.JPG", "öl über.jpg"})
            items.append(item(QString::fromUtf8(name), Kind::photo, 1, std::nullopt));
        LibraryFilter filter;
        filter.sortMode = SortMode::nameAsc;
        const QStringList sorted = idsOf(filterLibrary(items, filter, kNow));
        QLocale::setDefault(previous);
        QCOMPARE(sorted, QStringList({"a.jpg", "B.jpg", "img_0001.jpg", "IMG_0001.JPG", "IMG_0002.JPG", "img_ä.jpg",
                                      "IMG_Ä.JPG", "öl 1.jpg", "ÖL 1.JPG", "Öl 2.JPG", "Öl ÜBER.JPG", "öl über.jpg"}));
    }

    // Records from elsewhere may carry dates in any zone: they sort by their
    // instants, local times on either side of the repeated hour included, and
    // an invalid date counts as none.
    void mixedTimeSpecsSortByInstant()
    {
        QVERIFY(QTimeZone::systemTimeZone().hasTransitions()); // the tests run in Europe/Berlin
        const QDateTime utc = QDateTime(QDate(2024, 6, 1), QTime(10, 30), Qt::UTC); // 12:30 in Berlin
        const qint64 repeatStart = QDateTime(QDate(2024, 10, 27), QTime(0, 30), Qt::UTC).toMSecsSinceEpoch();
        const QList<MediaItem> items{
            rawItem("local 12:00", Kind::photo, 1, at(2024, 6, 1, 12)),
            rawItem("invalid", Kind::photo, 1, QDateTime()),
            rawItem("second 02:30", Kind::photo, 1, QDateTime::fromMSecsSinceEpoch(repeatStart + 3600000)),
            rawItem("utc 00:45", Kind::photo, 1, QDateTime::fromMSecsSinceEpoch(repeatStart + 900000, Qt::UTC)),
            rawItem("utc 10:30", Kind::photo, 1, utc),
            rawItem("first 02:30", Kind::photo, 1, QDateTime::fromMSecsSinceEpoch(repeatStart)),
            rawItem("local 13:00", Kind::photo, 1, at(2024, 6, 1, 13)),
        };
        LibraryFilter filter;
        filter.sortMode = SortMode::dateAsc;
        QCOMPARE(idsOf(filterLibrary(items, filter, kNow)),
                 QStringList({"local 12:00", "utc 10:30", "local 13:00", "first 02:30", "utc 00:45", "second 02:30",
                              "invalid"}));
    }

    void listKeepsItsRecordsWhenTheLibraryChanges()
    {
        QList<MediaItem> items = library();
        const FilteredList list = filterLibrary(items, LibraryFilter{}, kNow);
        items[0].filename = QStringLiteral("renamed");
        items.removeLast();
        QCOMPARE(list.size(), 7);
        QCOMPARE(list.at(2).filename, QStringLiteral("a"));
    }
};

QTEST_GUILESS_MAIN(TestLibraryList)
#include "tst_librarylist.moc"
