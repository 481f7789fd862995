#pragma once

#include <QLocale>
#include <QStringView>

#include <memory>
#include <vector>

struct UCollator;

// Collation keys for file names in a locale's order, ignoring letter case:
// the keys of a case-insensitive QCollator (ICU at secondary strength), made
// with ICU directly so that many keys go end to end into one buffer instead
// of two allocations each. Comparing two keys byte by byte (strcmp) orders
// their names as QCollator::compare does.
//
// Names of printable ASCII, most names a camera gives, are keyed from a
// per-character table instead of through ICU, where the locale allows: the
// table is taken from ICU's own keys and used only after it reproduced them
// for every pair of characters.
class NameCollator {
public:
    explicit NameCollator(const QLocale &locale);
    ~NameCollator();
    NameCollator(const NameCollator &) = delete;
    NameCollator &operator=(const NameCollator &) = delete;

    // False where ICU has no collator for the locale.
    bool isValid() const { return m_collator != nullptr; }
    // Whether ASCII names are keyed from the table in this locale.
    bool hasAsciiTable() const { return m_ascii != nullptr; }

    // Writes the key of name at bytes[used], growing bytes when needed, and
    // returns the end of the key. Each key ends in its only zero byte.
    size_t appendKey(QStringView name, std::vector<char> &bytes, size_t used) const;

    struct AsciiTable;

private:
    size_t appendIcuKey(QStringView name, std::vector<char> &bytes, size_t used) const;

    UCollator *m_collator = nullptr;
    std::shared_ptr<const AsciiTable> m_ascii;
};
