#include "browser/NameCollator.h"

#include "app/Logging.h"

#include <QHash>
#include <QMutex>

#include <unicode/ucol.h>
#include <unicode/uset.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr char16_t kFirstPrintable = 0x20;
constexpr int kPrintables = 0x7f - 0x20;
constexpr char kLevelSeparator = 0x01;

void ensureRoom(std::vector<char> &bytes, size_t needed)
{
    if (bytes.size() < needed)
        bytes.resize(std::max(bytes.size() * 2, needed + (size_t(1) << 16)));
}

std::string icuKey(const UCollator *collator, std::u16string_view text)
{
    std::string key(text.size() * 4 + 16, '\0');
    int32_t length = ucol_getSortKey(collator, reinterpret_cast<const UChar *>(text.data()), int32_t(text.size()),
                                     reinterpret_cast<uint8_t *>(key.data()), int32_t(key.size()));
    if (size_t(length) > key.size()) {
        key.resize(size_t(length));
        length = ucol_getSortKey(collator, reinterpret_cast<const UChar *>(text.data()), int32_t(text.size()),
                                 reinterpret_cast<uint8_t *>(key.data()), int32_t(key.size()));
    }
    key.resize(size_t(length));
    return key;
}

} // namespace

// ICU's key of a name is its characters' primary weights, a level separator,
// then its secondary weights and a zero byte. For printable ASCII, in most
// locales, each character has one weight of its own and the secondary part
// depends only on the name's length; the table holds both, as ICU wrote them.
struct NameCollator::AsciiTable {
    static constexpr qsizetype kMaxLength = 160; // longer names go through ICU

    std::array<std::array<char, 4>, kPrintables> primary{};
    std::array<quint8, kPrintables> primaryLength{};
    std::vector<std::string> tails; // [n]: from the separator to the zero byte, for n characters

    std::string keyOf(std::u16string_view text) const
    {
        std::string key;
        for (char16_t c : text)
            key.append(primary[c - kFirstPrintable].data(), primaryLength[c - kFirstPrintable]);
        return key + tails[text.size()];
    }

    // Null where the table would not reproduce ICU's keys.
    static std::shared_ptr<const AsciiTable> build(const UCollator *collator);
};

std::shared_ptr<const NameCollator::AsciiTable> NameCollator::AsciiTable::build(const UCollator *collator)
{
    // A contraction or context of ASCII characters ("ch" in Czech) weighs a
    // pair differently from its two characters.
    UErrorCode status = U_ZERO_ERROR;
    USet *contractions = uset_openEmpty();
    ucol_getContractionsAndExpansions(collator, contractions, nullptr, true, &status);
    bool asciiContraction = U_FAILURE(status);
    UChar text[64];
    for (int32_t i = 0, count = uset_getItemCount(contractions); i < count && !asciiContraction; ++i) {
        UChar32 first = 0;
        UChar32 last = 0;
        status = U_ZERO_ERROR;
        const int32_t length = uset_getItem(contractions, i, &first, &last, text, 64, &status);
        // One that cannot be read counts as one of ASCII, to be safe.
        if (U_FAILURE(status) || (length >= 2 && text[0] < 0x80 && text[1] < 0x80))
            asciiContraction = true;
    }
    uset_close(contractions);
    if (asciiContraction)
        return nullptr;

    auto table = std::make_shared<AsciiTable>();
    table->tails.resize(kMaxLength + 1);
    for (qsizetype n = 1; n <= kMaxLength; ++n) {
        const std::string key = icuKey(collator, std::u16string(size_t(n), u'a'));
        table->tails[n] = key.substr(key.find(kLevelSeparator));
    }
    for (int i = 0; i < kPrintables; ++i) {
        const char16_t c = char16_t(kFirstPrintable + i);
        const std::string key = icuKey(collator, std::u16string_view(&c, 1));
        const size_t separator = key.find(kLevelSeparator);
        // An ignorable character, one of several weights, or one whose
        // secondary weight is not the common one, is left to ICU.
        if (separator == 0 || separator > 4 || separator == std::string::npos
            || key.compare(separator, std::string::npos, table->tails[1]) != 0)
            return nullptr;
        std::memcpy(table->primary[i].data(), key.data(), separator);
        table->primaryLength[i] = quint8(separator);
    }
    // Weights may still depend on their neighbours (compressed runs of a
    // shared lead byte): every pair must come out as ICU writes it.
    for (char16_t a = kFirstPrintable; a < kFirstPrintable + kPrintables; ++a) {
        for (char16_t b = kFirstPrintable; b < kFirstPrintable + kPrintables; ++b) {
            const char16_t pair[2] = {a, b};
            if (icuKey(collator, std::u16string_view(pair, 2)) != table->keyOf(std::u16string_view(pair, 2)))
                return nullptr;
        }
    }
    return table;
}

NameCollator::NameCollator(const QLocale &locale)
{
    const QByteArray name = locale.bcp47Name().replace(u'-', u'_').toLatin1();
    UErrorCode status = U_ZERO_ERROR;
    m_collator = ucol_open(name.constData(), &status);
    if (U_FAILURE(status)) {
        qCWarning(lcUi) << "no collation for locale" << name << u_errorName(status);
        m_collator = nullptr;
        return;
    }
    // The settings of a case-insensitive QCollator: secondary strength tells
    // accents apart but not letter case; punctuation and digits weigh as
    // characters.
    ucol_setAttribute(m_collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    ucol_setAttribute(m_collator, UCOL_STRENGTH, UCOL_SECONDARY, &status);
    ucol_setAttribute(m_collator, UCOL_NUMERIC_COLLATION, UCOL_OFF, &status);
    ucol_setAttribute(m_collator, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    if (U_FAILURE(status)) {
        qCWarning(lcUi) << "collation settings not taken for locale" << name << u_errorName(status);
        return;
    }

    // Checking a table costs some nine thousand keys: once per locale.
    static QMutex mutex;
    static QHash<QByteArray, std::shared_ptr<const AsciiTable>> tables;
    const QMutexLocker lock(&mutex);
    auto it = tables.find(name);
    if (it == tables.end())
        it = tables.insert(name, AsciiTable::build(m_collator));
    m_ascii = *it;
}

NameCollator::~NameCollator()
{
    if (m_collator)
        ucol_close(m_collator);
}

size_t NameCollator::appendKey(QStringView name, std::vector<char> &bytes, size_t used) const
{
    const qsizetype length = name.size();
    if (m_ascii && length > 0 && length <= AsciiTable::kMaxLength) {
        const std::string &tail = m_ascii->tails[length];
        ensureRoom(bytes, used + size_t(length) * 4 + tail.size());
        char *const start = bytes.data() + used;
        char *out = start;
        const char16_t *in = name.utf16();
        qsizetype i = 0;
        for (; i < length; ++i) {
            const unsigned c = unsigned(in[i]) - kFirstPrintable;
            if (c >= unsigned(kPrintables))
                break;
            // Four bytes copied, as many kept: one fixed-size copy is cheaper.
            std::memcpy(out, m_ascii->primary[c].data(), 4);
            out += m_ascii->primaryLength[c];
        }
        if (i == length) {
            std::memcpy(out, tail.data(), tail.size());
            return used + size_t(out - start) + tail.size();
        }
    }
    return appendIcuKey(name, bytes, used);
}

size_t NameCollator::appendIcuKey(QStringView name, std::vector<char> &bytes, size_t used) const
{
    if (!m_collator) {
        ensureRoom(bytes, used + 1);
        bytes[used] = '\0';
        return used + 1;
    }
    const auto text = reinterpret_cast<const UChar *>(name.utf16());
    const int32_t length = int32_t(std::min<qsizetype>(name.size(), std::numeric_limits<int32_t>::max() / 8));
    // Latin names take about two bytes a character.
    ensureRoom(bytes, used + size_t(length) * 3 + 16);
    const auto capacity = [&] { return int32_t(std::min<size_t>(bytes.size() - used, std::numeric_limits<int32_t>::max())); };
    int32_t written = ucol_getSortKey(m_collator, text, length, reinterpret_cast<uint8_t *>(bytes.data() + used), capacity());
    if (written > capacity()) {
        ensureRoom(bytes, used + size_t(written));
        written = ucol_getSortKey(m_collator, text, length, reinterpret_cast<uint8_t *>(bytes.data() + used), capacity());
    }
    if (written <= 0) { // a failure: the name sorts as an empty one
        bytes[used] = '\0';
        written = 1;
    }
    return used + size_t(written);
}
