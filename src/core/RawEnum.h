#pragma once

#include <QString>

#include <array>
#include <optional>
#include <utility>

// Enumerations with raw texts declare their cases once, in declaration order,
// in a specialisation of RawEnum: `static constexpr std::array cases{...}` of
// (case, raw text) pairs.
template<typename E>
struct RawEnum;

template<typename E>
constexpr auto allCases()
{
    std::array<E, RawEnum<E>::cases.size()> result{};
    for (size_t i = 0; i < result.size(); ++i)
        result[i] = RawEnum<E>::cases[i].first;
    return result;
}

template<typename E>
QString rawValue(E value)
{
    for (const auto &[c, raw] : RawEnum<E>::cases) {
        if (c == value)
            return QString::fromLatin1(raw);
    }
    return {};
}

// Exact match only: letter case counts.
template<typename E>
std::optional<E> fromRawValue(const QString &text)
{
    for (const auto &[c, raw] : RawEnum<E>::cases) {
        if (text == QLatin1String(raw))
            return c;
    }
    return std::nullopt;
}
