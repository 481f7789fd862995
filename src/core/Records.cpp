/*
 * Implements the record helpers of the core types: qHash for ConnectedDevice and MediaItem,
 * folding their fields into the seed in a fixed order; localized labels for the date-preset, sort
 * and folder enums; the date range a LibraryFilter preset covers; the TransferJob setters, each of
 * which emits its change signal; and a byte-count formatter with 1000-based units. Nothing here
 * keeps state between calls; the enums are read through rawValue and localized.
 */
#include "core/ByteCount.h"
#include "core/ConnectedDevice.h"
#include "core/LibraryFilter.h"
#include "core/MediaItem.h"
#include "core/Text.h"
#include "core/TransferJob.h"
#include "core/TransferOptions.h"

#include <QHash>
#include <QLocale>

#include <cmath>

// ---------------------------------------------------------------- hashing

namespace {
// A missing string folds a fixed integer instead of a string hash, so an absent value still moves
// the seed.
size_t hashOptional(const std::optional<QString> &value, size_t seed)
{
    return value ? qHash(*value, seed) : qHash(0x9e3779b9u, seed);
}
} // namespace

size_t qHash(const ConnectedDevice &device, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, device.id);
    seed = combine(seed, device.name);
    seed = combine(seed, rawValue(device.kind));
    return hashOptional(device.serialNumber, seed);
}

size_t qHash(const MediaItem &item, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, item.id);
    seed = combine(seed, item.filename);
    seed = combine(seed, rawValue(item.kind));
    seed = combine(seed, item.sizeBytes);
    // A missing date folds a fixed number in place of the instant's milliseconds since 1970.
    seed = combine(seed, item.creationDate ? item.creationDate->toMSecsSinceEpoch() : qint64(-0x7fffffff));
    seed = hashOptional(item.album, seed);
    // The thumbnail's bytes are folded when present, and 0 when not.
    return item.thumbnail ? combine(seed, *item.thumbnail) : combine(seed, 0);
}

// ---------------------------------------------------------------- labels

QString label(DatePreset preset)
{
    switch (preset) {
    case DatePreset::all: return localized("All");
    case DatePreset::today: return localized("Today");
    case DatePreset::week: return localized("This week");
    case DatePreset::month: return localized("This month");
    case DatePreset::year: return localized("This year");
    case DatePreset::custom: return localized("Date range");
    }
    // Reached only for a value outside the listed cases, which gets an empty label.
    return {};
}

QString label(SortMode mode)
{
    switch (mode) {
    case SortMode::dateDesc: return localized("Newest first");
    case SortMode::dateAsc: return localized("Oldest first");
    case SortMode::sizeDesc: return localized("Largest first");
    case SortMode::sizeAsc: return localized("Smallest first");
    case SortMode::nameAsc: return localized("Name A-Z");
    }
    return {};
}

QString label(FolderMode mode)
{
    switch (mode) {
    case FolderMode::none: return localized("Directly in destination");
    case FolderMode::yearOnly: return localized("Subfolder per year");
    case FolderMode::yearMonth: return localized("Subfolder year/month");
    case FolderMode::customSubfolder: return localized("Custom subfolder name");
    }
    return {};
}

// ---------------------------------------------------------------- date range

std::optional<DateRange> LibraryFilter::dateRange() const
{
    return dateRange(QDateTime::currentDateTime(), QLocale::system().firstDayOfWeek());
}

std::optional<DateRange> LibraryFilter::dateRange(const QDateTime &nowArg, Qt::DayOfWeek firstDayOfWeek) const
{
    // Returns before reading the clock: the all preset has no bounds.
    if (datePreset == DatePreset::all)
        return std::nullopt;

    // Local time, so that today, the week's start and the month's first day follow the user's
    // calendar.
    const QDateTime now = nowArg.toLocalTime();
    const QDate today = now.date();
    switch (datePreset) {
    case DatePreset::all:
        return std::nullopt;
    case DatePreset::today:
        // Every preset except custom ends at the current instant, not at the end of the day.
        return DateRange{today.startOfDay(), now};
    case DatePreset::week: {
        // The days back to the week's first day: on a Wednesday (3) with Monday (1) first, (3 - 1
        // + 7) % 7 = 2; on a Sunday (7), 6.
        const int back = (today.dayOfWeek() - int(firstDayOfWeek) + 7) % 7;
        return DateRange{today.addDays(-back).startOfDay(), now};
    }
    case DatePreset::month:
        return DateRange{QDate(today.year(), today.month(), 1).startOfDay(), now};
    case DatePreset::year:
        return DateRange{QDate(today.year(), 1, 1).startOfDay(), now};
    case DatePreset::custom: {
        // Only the calendar days are kept: the range runs from the first day's start to the start
        // of the day after the last day.
        const QDate from = customFrom.toLocalTime().date();
        const QDate to = customTo.toLocalTime().date();
        // The day after the last day, by the calendar: 23 or 25 hours later
        // across a daylight-saving change.
        const QDate after = to.addDays(1);
        // If the day after the last is not a valid date, the chosen end instant is used as it is.
        const QDateTime end = after.isValid() ? after.startOfDay() : customTo;
        return DateRange{from.startOfDay(), end.isValid() ? end : customTo};
    }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- transfer job

TransferJob::TransferJob(MediaItem item)
    : m_id(QUuid::createUuid())
    , m_item(std::move(item))
{
}

void TransferJob::setBytesTransferred(qint64 bytes)
{
    // Emits even when the value does not change.
    m_bytesTransferred = bytes;
    Q_EMIT bytesTransferredChanged();
}

void TransferJob::setState(State state)
{
    m_state = state;
    Q_EMIT stateChanged();
}

void TransferJob::setErrorMessage(std::optional<QString> message)
{
    m_errorMessage = std::move(message);
    Q_EMIT errorMessageChanged();
}

// ---------------------------------------------------------------- byte counts

QString formatByteCount(qint64 bytes)
{
    // Zero gets its own text instead of a number with a unit.
    if (bytes == 0)
        return localized("Zero KB");
    const QString sign = bytes < 0 ? QStringLiteral("-") : QString();
    // The magnitude as a double: exact enough for display, and safe for INT64_MIN.
    const double magnitude = std::fabs(static_cast<double>(bytes));
    if (magnitude < 1000) {
        const qint64 n = static_cast<qint64>(magnitude);
        return sign + (n == 1 ? localized("1 byte") : localized("%1 bytes").arg(n));
    }

    static const char *const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    // The digits after the point for each unit, in the same order: none for KB, one for MB, two
    // from GB on.
    static const int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = magnitude / 1000.0;
    int unit = 0;
    for (;;) {
        const double scale = std::pow(10.0, decimals[unit]);
        // Rounded before the comparison, so a value never shows as 1000 of a unit: 999,999 bytes
        // gives 999.999 KB, which rounds to 1000, so it moves on to 0.999999 MB, which rounds to
        // 1.0 and shows as "1 MB".
        const double rounded = std::round(value * scale) / scale;
        // EB is the last unit; the loop ends there whatever the value.
        if (rounded < 1000.0 || unit == 5) {
            QString number = QLocale().toString(rounded, 'f', decimals[unit]);
            // Drop zero decimals: "2 MB", not "2.0 MB".
            const QString point = QLocale().decimalPoint();
            if (decimals[unit] > 0 && number.contains(point)) {
                // Trailing zeros are dropped only from a number that has a decimal point: "2.50"
                // becomes "2.5", and "1.0" becomes "1".
                while (number.endsWith(u'0'))
                    number.chop(1);
                if (number.endsWith(point))
                    number.chop(point.size());
            }
            return sign + number + u' ' + QString::fromLatin1(units[unit]);
        }
        value /= 1000.0;
        ++unit;
    }
}
