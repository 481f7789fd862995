#include "imagecapture/gphoto/PtpLog.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace ic::gphoto {

namespace {

std::optional<std::uint32_t> hexNumber(std::string_view text)
{
    if (text.starts_with("0x"))
        text.remove_prefix(2);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::uint16_t le16(const QByteArray &b, qsizetype at)
{
    return std::uint16_t(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

std::uint32_t le32(const QByteArray &b, qsizetype at)
{
    return std::uint32_t(le16(b, at)) | std::uint32_t(le16(b, at + 2)) << 16;
}

// The dumps of the reads from the device, in the order they were made.
QByteArray readStream(const std::vector<LogLine> &lines, PtpTransport transport)
{
    QByteArray stream;
    for (const LogLine &line : lines) {
        const std::string_view text(line.text);
        const std::string_view head = text.substr(0, text.find('\n'));
        const bool read = transport == PtpTransport::Usb
            ? head.starts_with("Read   ") && head.find(" from port: (") != std::string_view::npos
            : head.starts_with("ptpip/generic_read ");
        if (!read)
            continue;
        if (const auto bytes = hexDumpBytes(text))
            stream += *bytes;
    }
    return stream;
}

} // namespace

std::optional<PtpRequest> ptpRequestIn(std::string_view line)
{
    static constexpr std::string_view prefix = "Sending PTP_OC 0x";
    static constexpr std::string_view suffix = " request...";
    if (!line.starts_with(prefix) || !line.ends_with(suffix))
        return std::nullopt;
    line.remove_suffix(suffix.size());
    const std::string_view afterPrefix = line.substr(prefix.size());
    const auto space = afterPrefix.find(' ');
    const auto code = hexNumber(afterPrefix.substr(0, space));
    if (!code || *code > 0xFFFF)
        return std::nullopt;
    PtpRequest request{std::uint16_t(*code), {}};
    // The operation's name stands in parentheses too; the parameters are the
    // last group, made of hex numbers only.
    if (!line.ends_with(")"))
        return request;
    const auto open = line.rfind(" (");
    if (open == std::string_view::npos || open < prefix.size())
        return request;
    std::string_view group = line.substr(open + 2, line.size() - open - 3);
    if (!group.starts_with("0x"))
        return request; // the name: a request without parameters
    std::vector<std::uint32_t> params;
    while (!group.empty()) {
        const auto comma = group.find(',');
        const auto value = hexNumber(group.substr(0, comma));
        if (!value)
            return request;
        params.push_back(*value);
        group = comma == std::string_view::npos ? std::string_view() : group.substr(comma + 1);
    }
    request.params = std::move(params);
    return request;
}

std::optional<QByteArray> hexDumpBytes(std::string_view line)
{
    const auto newline = line.find('\n');
    const std::string_view head = line.substr(0, newline);
    if (head.ends_with("(empty hexdump of empty buffer)"))
        return QByteArray();
    // "... (hexdump of 12 bytes)" or "... (hexdump of the first 1048576 of
    // 4000000 bytes)": the dump shows only the first part of a large read.
    const auto open = head.rfind("(hexdump of ");
    if (open == std::string_view::npos || !head.ends_with(" bytes)") || newline == std::string_view::npos)
        return std::nullopt;
    std::string_view count = head.substr(open + 12, head.size() - open - 12 - 7);
    if (count.starts_with("the first "))
        count = count.substr(10, count.find(' ', 10) - 10);
    unsigned long size = 0;
    if (std::from_chars(count.data(), count.data() + count.size(), size).ec != std::errc())
        return std::nullopt;

    QByteArray bytes;
    bytes.reserve(qsizetype(size));
    // Each line: a 4-digit offset, two spaces, then up to 16 bytes as "xx "
    // (a '-' in place of the space after the eighth), then their characters.
    std::string_view rest = line.substr(newline + 1);
    while (!rest.empty() && bytes.size() < qsizetype(size)) {
        const auto end = rest.find('\n');
        const std::string_view row = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        for (int k = 0; k < 16 && bytes.size() < qsizetype(size); ++k) {
            const size_t at = 6 + 3 * size_t(k);
            if (at + 1 >= row.size())
                break;
            const int high = hexDigit(row[at]);
            const int low = hexDigit(row[at + 1]);
            if (high < 0 || low < 0)
                break;
            bytes.append(char(high << 4 | low));
        }
    }
    if (bytes.size() != qsizetype(size))
        return std::nullopt;
    return bytes;
}

PtpAnswer ptpAnswerIn(const std::vector<LogLine> &lines, PtpTransport transport)
{
    const QByteArray stream = readStream(lines, transport);
    PtpAnswer answer;
    qsizetype at = 0;
    if (transport == PtpTransport::Usb) {
        // Bulk containers: length, type, code, transaction, payload.
        while (stream.size() - at >= 12) {
            const std::uint32_t length = le32(stream, at);
            const std::uint16_t type = le16(stream, at + 4);
            const std::uint16_t code = le16(stream, at + 6);
            if (type == 2) {
                answer.hasData = true;
                if (length != 0xFFFFFFFF)
                    answer.announcedLength = length >= 12 ? length - 12 : 0;
                // A data phase of unknown length runs to the end of what was
                // read; a response cannot be told from it then.
                const qsizetype end = length == 0xFFFFFFFF ? stream.size()
                                                           : std::min<qsizetype>(stream.size(), at + qsizetype(length));
                answer.data += stream.mid(at + 12, end - at - 12);
                at = end;
            } else if (type == 3) {
                answer.response = code;
                const qsizetype end = std::min<qsizetype>(stream.size(), at + qsizetype(std::max<std::uint32_t>(length, 12)));
                answer.responseParams.clear();
                for (qsizetype p = at + 12; p + 4 <= end; p += 4)
                    answer.responseParams.push_back(le32(stream, p));
                at = end;
            } else {
                break;
            }
            if (length < 12)
                break;
        }
        return answer;
    }
    // PTP/IP packets: length, type, payload.
    while (stream.size() - at >= 8) {
        const std::uint32_t length = le32(stream, at);
        const std::uint32_t type = le32(stream, at + 4);
        if (length < 8)
            break;
        const QByteArray payload = stream.mid(at + 8, qsizetype(length) - 8);
        at += qsizetype(length);
        switch (type) {
        case 7: // operation response: code, transaction, parameters
            if (payload.size() >= 6) {
                answer.response = le16(payload, 0);
                answer.responseParams.clear();
                for (qsizetype p = 6; p + 4 <= payload.size(); p += 4)
                    answer.responseParams.push_back(le32(payload, p));
            }
            break;
        case 9: // start data: transaction, total length (64 bits)
            answer.hasData = true;
            if (payload.size() >= 12)
                answer.announcedLength = std::uint64_t(le32(payload, 4)) | std::uint64_t(le32(payload, 8)) << 32;
            break;
        case 10: // data
        case 12: // end data
            answer.hasData = true;
            answer.data += payload.mid(4);
            break;
        default:
            break;
        }
    }
    return answer;
}

std::optional<PtpObjectInfo> parseObjectInfo(const QByteArray &data)
{
    // StorageID, ObjectFormat, ProtectionStatus, ObjectCompressedSize,
    // ThumbFormat, ThumbCompressedSize, ThumbPixWidth, ThumbPixHeight,
    // ImagePixWidth, ImagePixHeight, ImageBitDepth, ParentObject,
    // AssociationType, AssociationDesc, SequenceNumber: 52 bytes, then the
    // file name and the two dates as PTP strings.
    constexpr qsizetype Fixed = 52;
    if (data.size() < Fixed)
        return std::nullopt;
    PtpObjectInfo info;
    info.storageId = le32(data, 0);
    info.format = le16(data, 4);
    info.size = le32(data, 8);
    info.parent = le32(data, 38);
    qsizetype at = Fixed;
    // A PTP string: a count of UTF-16 units, the terminating zero included.
    auto string = [&](QString *out) {
        if (at >= data.size())
            return false;
        const int units = std::uint8_t(data[at++]);
        if (at + 2 * units > data.size())
            return false;
        QString text;
        for (int i = 0; i < units; ++i)
            text.append(QChar(le16(data, at + 2 * i)));
        at += 2 * units;
        if (const auto zero = text.indexOf(QChar(0)); zero >= 0)
            text.truncate(zero);
        *out = text;
        return true;
    };
    if (!string(&info.name))
        return std::nullopt;
    // Dates may be missing at the end of a short data set.
    if (string(&info.captureDate))
        string(&info.modificationDate);
    return info;
}

std::int64_t ptpDateSeconds(const QString &text)
{
    const QByteArray date = text.toLatin1();
    if (date.size() < 15 || date.size() >= 40)
        return 0;
    auto field = [&](int from, int length) {
        char part[5] = {};
        std::memcpy(part, date.constData() + from, size_t(length));
        return std::atoi(part);
    };
    std::tm tm{};
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(4, 2) - 1;
    tm.tm_mday = field(6, 2);
    tm.tm_hour = field(9, 2);
    tm.tm_min = field(11, 2);
    tm.tm_sec = field(13, 2);
    tm.tm_isdst = -1;
    return std::int64_t(std::mktime(&tm));
}

bool sameShownName(const QString &shown, const QString &told)
{
    if (shown == told)
        return true;
    // The driver's stand-in for an object whose info carries no name.
    if (told.isEmpty())
        return shown == QLatin1String("<none>");
    QString plain;
    plain.reserve(told.size());
    for (const QChar unit : told)
        plain.append(unit.unicode() > 127 ? QChar(u'?') : unit);
    return shown == plain;
}

} // namespace ic::gphoto
