#pragma once

#include "core/RawEnum.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <utility>

enum class DatePreset { all, today, week, month, year, custom };
enum class SortMode { dateDesc, dateAsc, sizeDesc, sizeAsc, nameAsc };

template<>
struct RawEnum<DatePreset> {
    using K = DatePreset;
    static constexpr std::array cases{
        std::pair{K::all, "all"},     std::pair{K::today, "today"}, std::pair{K::week, "week"},
        std::pair{K::month, "month"}, std::pair{K::year, "year"},   std::pair{K::custom, "custom"},
    };
};

template<>
struct RawEnum<SortMode> {
    using K = SortMode;
    static constexpr std::array cases{
        std::pair{K::dateDesc, "dateDesc"}, std::pair{K::dateAsc, "dateAsc"},
        std::pair{K::sizeDesc, "sizeDesc"}, std::pair{K::sizeAsc, "sizeAsc"},
        std::pair{K::nameAsc, "nameAsc"},
    };
};

QString label(DatePreset preset);
QString label(SortMode mode);

// A half-open range of instants: start <= t < end.
using DateRange = std::pair<QDateTime, QDateTime>;

// The browser's filter and sort settings.
struct LibraryFilter {
    bool showPhotos = true;
    bool showVideos = true;
    DatePreset datePreset = DatePreset::all;
    QDateTime customFrom = QDateTime::currentDateTime().addYears(-1);
    QDateTime customTo = QDateTime::currentDateTime();
    SortMode sortMode = SortMode::dateDesc;

    bool operator==(const LibraryFilter &) const = default;

    // The range of the preset, computed afresh at every read in the local
    // time zone, with the locale's first day of the week. None for `all`.
    std::optional<DateRange> dateRange() const;
    // The same, for a given moment and first weekday.
    std::optional<DateRange> dateRange(const QDateTime &now, Qt::DayOfWeek firstDayOfWeek) const;
};
