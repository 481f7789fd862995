/*
 * Checks how the library list filters and orders records. `filterLibrary` takes MediaItem records,
 * a LibraryFilter, the moment of the run and, in one test, the week's first day, and returns a
 * FilteredList whose ids are compared with an expected order. The records are built by `item` and
 * `rawItem` around the fixed moment `kNow`, so every date preset and custom range can be traced by
 * hand. Tests that set the default QLocale restore it before comparing, so a failed comparison
 * does not carry that locale into later tests. NameCollator's byte keys are checked pair by pair
 * against a case-insensitive QCollator.
 */
#include "browser/LibraryList.h"
#include "browser/NameCollator.h"

#include <QCollator>
#include <QLocale>
#include <QRandomGenerator>
#include <QTest>
#include <QTimeZone>

#include <cstring>

namespace {

using Kind = MediaItem::MediaKind;

// A record with its date exactly as given.
MediaItem rawItem(const QString &name, Kind kind, qint64 size, std::optional<QDateTime> created)
{
    // Id and filename are both the name, so the expected lists below are lists of names.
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
    // An undated record stays undated; a dated one keeps its instant and only changes its spec to
    // UTC.
    return rawItem(name, kind, size, created ? std::optional<QDateTime>(created->toUTC()) : std::nullopt);
}

// The default spec of this QDateTime constructor is local time, so every `at` value is a local
// wall-clock time.
QDateTime at(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// A Wednesday noon; weeks start on Monday.
const QDateTime kNow = at(2024, 6, 12, 12);

// In library order.
QList<MediaItem> library()
{
    // The order here is what ties must keep: a and g share a moment, and a, d and g share a size
    // of 300.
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

// Names of every kind the keys meet: camera names, random printable ASCII
// (every character next to every other somewhere), letters beyond ASCII,
// decomposed accents, ignorable control characters, the empty name and
// names too long for any shortcut.
QStringList collationSamples()
{
    QStringList names{QString(), QStringLiteral("IMG_0001.JPG"), QStringLiteral("img_0001.jpg"),
                      QStringLiteral("IMG_0002.HEIC"), QStringLiteral("Screenshot 2024-06-01 at 10.00.00.png"),
                      QStringLiteral("PXL_20240601_100000123.mp4"), QStringLiteral("DSCF1234.RAF"),
                      QStringLiteral("a b"), QStringLiteral("a-b"), QStringLiteral("a_b"), QStringLiteral("ab"),
                      QStringLiteral("Ch"), QStringLiteral("cha"), QStringLiteral("ca"), QStringLiteral("hz"),
                      QStringLiteral("aa"), QStringLiteral("z"), QStringLiteral("dzs"), QStringLiteral("cs"),
                      QStringLiteral("i"), QStringLiteral("I"), QStringLiteral("\t"), QStringLiteral("a\tb"),
                      QStringLiteral("~~"), QStringLiteral("!"), QStringLiteral("Z")};
    for (const char *utf8 : {"Ärger.JPG", "ärger.jpg", "Foto Müller 1.JPG", "Öl", "öl über", "façade", "Ørsted",
                             "Åland", "İstanbul", "ıi", "日本.jpg", "写真 1.JPG", "🙂 party.jpg", "café", "cafe"})
        names << QString::fromUtf8(utf8);
    names << QStringLiteral("A\u0308rger.JPG") << QStringLiteral("cafe\u0301");
    names << QString(200, u'b') << QString(199, u'b') + u'a' << QString(161, u'a') << QString(160, u'a');
    // A fixed seed gives the same 160 names on every run, so a failure can be repeated.
    QRandomGenerator random(1234);
    for (int i = 0; i < 160; ++i) {
        QString name;
        // `bounded(24)` gives 0 to 23, so the names are 1 to 24 characters long.
        const int length = 1 + int(random.bounded(24));
        for (int j = 0; j < length; ++j)
            name += QChar(char16_t(0x20 + random.bounded(0x7f - 0x20)));
        names << name;
    }
    return names;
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

        // When a row gives no custom range, it runs from a year before `kNow` up to `kNow`.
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
        // Traced: e (13 June), d (noon), then a and g at 08:00 in library order, then b and f; c
        // has no date and comes last.
        row("undated last, newest first", true, true, P::all, S::dateDesc, {"e", "d", "a", "g", "b", "f", "c"});
        // The undated c stays last even when the order is reversed.
        row("undated last, oldest first", true, true, P::all, S::dateAsc, {"f", "b", "a", "g", "d", "e", "c"});
        // Today runs from local midnight up to `kNow`. A and g at 08:00 are in; d at exactly
        // `kNow` and e on the next day are out.
        row("today: start kept, end and future dropped", true, true, P::today, S::dateAsc, {"a", "g"});
        // With Monday as the week's first day, the week starts at 10 June 00:00, so b at that
        // instant is kept.
        row("week starts on the locale's first day", true, true, P::week, S::dateAsc, {"b", "a", "g"});
        row("month", true, true, P::month, S::dateAsc, {"b", "a", "g"});
        // f lies one second before the year starts, so the year preset drops it.
        row("year drops last year's last second", true, true, P::year, S::dateAsc, {"b", "a", "g"});
        // From is after To within one day, yet a, g and d are kept: only the dates count, so the
        // range is the whole of 12 June.
        row("custom: one whole day", true, true, P::custom, S::dateAsc, {"a", "g", "d"}, at(2024, 6, 12, 18),
            at(2024, 6, 12, 7));
        // The time of From is dropped, so b at 00:00 on the 10th is kept. To covers the whole of
        // the 12th, so d at noon is kept; e on the 13th is out.
        row("custom: the day after To is out", true, true, P::custom, S::dateAsc, {"b", "a", "g", "d"},
            at(2024, 6, 10, 13), at(2024, 6, 12));
        row("custom: From after To keeps nothing", true, true, P::custom, S::dateAsc, {}, at(2024, 6, 13),
            at(2024, 6, 10));
        // The custom range would keep nothing if it were used, so a full list shows that presets
        // other than custom ignore it.
        row("custom dates ignored by other presets", true, true, P::all, S::sizeAsc,
            {"f", "b", "c", "e", "a", "d", "g"}, at(2030, 1, 1), at(2020, 1, 1));
        // Sizes: a, d and g are 300; c and e are 200; b is 100; f is 50. Ties keep library order
        // in both directions and are not reversed.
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
        // Only this call passes a week start; the others take `filterLibrary`'s default.
        QCOMPARE(idsOf(filterLibrary(library(), filter, kNow, Qt::Monday)), expected);
    }

    void dateTiesKeepLibraryOrderInBothDirections()
    {
        // All three records share one instant, so both date directions must return library order
        // unchanged.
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
        // The locale is restored before the comparison, because a failing QCOMPARE returns at
        // once.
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
        // Names that differ only in case keep library order. img_0001.jpg is at index 2 and
        // IMG_0001.JPG at index 6, so the lower-case one comes first. The same holds for öl 1.jpg
        // (5) before ÖL 1.JPG (10).
        QCOMPARE(sorted, QStringList({"a.jpg", "B.jpg", "img_0001.jpg", "IMG_0001.JPG", "IMG_0002.JPG", "img_ä.jpg",
                                      "IMG_Ä.JPG", "öl 1.jpg", "ÖL 1.JPG", "Öl 2.JPG", "Öl ÜBER.JPG", "öl über.jpg"}));
    }

    // Where a locale weighs letters together, the list follows it.
    void namesFollowTheLocalesOwnRules_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("sorted");
        // "ch" is one letter after "h" in Czech; "aa" is the last letter in Danish.
        QTest::newRow("cs_CZ") << "cs_CZ" << QStringList{"cha", "hz", "CH", "ca", "ci"}
                               << QStringList{"ca", "ci", "hz", "CH", "cha"};
        QTest::newRow("da_DK") << "da_DK" << QStringList{"aa", "z", "ab"} << QStringList{"ab", "z", "aa"};
        QTest::newRow("en_US") << "en_US" << QStringList{"cha", "hz", "CH", "aa", "z", "ab"}
                               << QStringList{"aa", "ab", "CH", "cha", "hz", "z"};
    }

    void namesFollowTheLocalesOwnRules()
    {
        QFETCH(QString, locale);
        QFETCH(QStringList, names);
        QFETCH(QStringList, sorted);
        const QLocale previous;
        QLocale::setDefault(QLocale(locale));
        QList<MediaItem> items;
        for (const QString &name : names)
            items.append(item(name, Kind::photo, 1, std::nullopt));
        LibraryFilter filter;
        filter.sortMode = SortMode::nameAsc;
        const QStringList result = idsOf(filterLibrary(items, filter, kNow));
        QLocale::setDefault(previous);
        QCOMPARE(result, sorted);
    }

    // The keys order any two names as a case-insensitive QCollator of the
    // locale does, whether a name goes through the ASCII table or through ICU.
    void collationKeysOrderAsQCollator_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("asciiTable");
        QTest::newRow("en_US") << "en_US" << true;
        QTest::newRow("de_DE") << "de_DE" << true;
        QTest::newRow("fr_FR") << "fr_FR" << true;
        QTest::newRow("sv_SE") << "sv_SE" << true;
        QTest::newRow("tr_TR") << "tr_TR" << true;
        QTest::newRow("ja_JP") << "ja_JP" << true;
        // Contractions of ASCII letters: the table must stand aside.
        QTest::newRow("cs_CZ") << "cs_CZ" << false;
        QTest::newRow("da_DK") << "da_DK" << false;
        QTest::newRow("hu_HU") << "hu_HU" << false;
    }

    void collationKeysOrderAsQCollator()
    {
        QFETCH(QString, locale);
        QFETCH(bool, asciiTable);
        // The collator gets its locale directly rather than through the default locale.
        const NameCollator collator{QLocale(locale)};
        QVERIFY(collator.isValid());
        QCOMPARE(collator.hasAsciiTable(), asciiTable);
        QCollator reference{QLocale(locale)};
        reference.setCaseSensitivity(Qt::CaseInsensitive);

        const QStringList names = collationSamples();
        // Keys are packed back to back in one buffer, and `appendKey` returns the new end. It
        // starts at 3 bytes, so almost every key has to grow it.
        std::vector<char> bytes(3); // small, so that keys must grow it
        std::vector<size_t> starts;
        size_t used = 0;
        for (const QString &name : names) {
            starts.push_back(used);
            used = collator.appendKey(name, bytes, used);
            // Each key must end in one NUL with none inside it, or `strcmp` would compare only
            // part of the key.
            QCOMPARE(bytes[used - 1], '\0');
            QCOMPARE(std::strlen(bytes.data() + starts.back()), used - 1 - starts.back());
        }
        // `strcmp` and `QCollator::compare` promise only a sign, so both results are reduced to
        // -1, 0 or 1.
        const auto sign = [](int value) { return (value > 0) - (value < 0); };
        // Every ordered pair is checked, a name against itself included. Equal names must
        // therefore give 0, and swapped pairs must give opposite signs.
        for (qsizetype a = 0; a < names.size(); ++a) {
            for (qsizetype b = 0; b < names.size(); ++b) {
                const int byKeys = sign(std::strcmp(bytes.data() + starts[a], bytes.data() + starts[b]));
                const int expected = sign(reference.compare(names[a], names[b]));
                if (byKeys != expected)
                    QFAIL(qPrintable(QStringLiteral("\"%1\" vs \"%2\": keys say %3, QCollator %4")
                                         .arg(names[a], names[b])
                                         .arg(byKeys)
                                         .arg(expected)));
            }
        }
    }

    // Records from elsewhere may carry dates in any zone: they sort by their
    // instants, local times on either side of the repeated hour included, and
    // an invalid date counts as none.
    void mixedTimeSpecsSortByInstant()
    {
        // Without transitions there is no repeated hour, and the three 02:30 cases would not test
        // it.
        QVERIFY(QTimeZone::systemTimeZone().hasTransitions()); // the tests run in Europe/Berlin
        const QDateTime utc = QDateTime(QDate(2024, 6, 1), QTime(10, 30), Qt::UTC); // 12:30 in Berlin
        // 00:30 UTC is the first 02:30 local (summer time). An hour later, 01:30 UTC, is the
        // second 02:30 (winter time). The UTC 00:45 record falls between the two.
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
        // Traced by instant: local 12:00 is 10:00 UTC, so it comes before utc 10:30, and local
        // 13:00 comes after it. The autumn records follow in the order 00:30, 00:45, 01:30 UTC.
        // The invalid date sorts as undated, last.
        QCOMPARE(idsOf(filterLibrary(items, filter, kNow)),
                 QStringList({"local 12:00", "utc 10:30", "local 13:00", "first 02:30", "utc 00:45", "second 02:30",
                              "invalid"}));
    }

    void listKeepsItsRecordsWhenTheLibraryChanges()
    {
        QList<MediaItem> items = library();
        // The default filter sorts newest first, so the list is e, d, a and so on. Renaming and
        // dropping records afterwards must leave its 7 records and its third name, a, unchanged.
        const FilteredList list = filterLibrary(items, LibraryFilter{}, kNow);
        items[0].filename = QStringLiteral("renamed");
        items.removeLast();
        QCOMPARE(list.size(), 7);
        QCOMPARE(list.at(2).filename, QStringLiteral("a"));
    }
};

// The slots run under a QCoreApplication, since no widget is created.
QTEST_GUILESS_MAIN(TestLibraryList)
#include "tst_librarylist.moc"
