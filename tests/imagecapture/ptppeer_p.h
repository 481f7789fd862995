/*
 * Shared building blocks for the test peer's PTP/IP and USB sides: the wire constants,
 * little-endian encoding and decoding, and small helpers for names and paths. Writer appends to a
 * byte vector the caller owns. A packet is built by beginPacket, which reserves its length field,
 * then the payload writes, then finishPacket, which patches the length in. Strings go out as
 * UTF-16, converted from UTF-8 by Writer::toUtf16, and trace reads its switch once per process.
 */
#pragma once

// What the test peer's parts share: the store and operations
// (ptpip_fixture.cpp), PTP/IP framing (ptpipwire_fixture.cpp) and USB
// framing (ptpusb_fixture.cpp).

#include "ptpip_fixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ptppeer {

// PTP/IP packet types.
enum : uint32_t {
    InitCommandRequest = 1,
    InitCommandAck = 2,
    InitEventRequest = 3,
    InitEventAck = 4,
    InitFail = 5,
    CommandRequest = 6,
    CommandResponse = 7,
    EventPacket = 8,
    StartData = 9,
    DataPacket = 10,
    EndData = 12,
    Ping = 13,
    Pong = 14,
};

// PTP response codes; the anonymous enums make each name a plain integer constant of the stated
// type.
enum : uint16_t {
    RcSessionNotOpen = 0x2003,
    RcOperationNotSupported = 0x2005,
    RcParameterNotSupported = 0x2006,
    RcInvalidStorageId = 0x2008,
    RcInvalidObjectHandle = 0x2009,
    RcNoThumbnailPresent = 0x2010,
    RcInvalidParentObject = 0x201A,
    RcInvalidParameter = 0x201D,
    RcSessionAlreadyOpen = 0x201E,
    RcSpecificationByDepthUnsupported = 0xA808,
};

// MTP object property codes and data types, for GetObjPropList.
enum : uint16_t {
    PropStorageId = 0xDC01,
    PropObjectFormat = 0xDC02,
    PropObjectSize = 0xDC04,
    PropObjectFileName = 0xDC07,
    PropParentObject = 0xDC0B,
    TypeUint16 = 0x0004,
    TypeUint32 = 0x0006,
    TypeUint64 = 0x0008,
    TypeString = 0xFFFF,
};

// Event codes, sent as the code of usbSendEvent's 16-byte event container.
enum : uint16_t {
    EcObjectAdded = 0x4002,
    EcObjectRemoved = 0x4003,
    EcStoreAdded = 0x4004,
    EcStoreRemoved = 0x4005,
};

constexpr uint32_t AllHandles = 0xFFFFFFFF;
constexpr size_t DataChunk = 1 << 20;
// 16 MiB; usbServeRequest drops a client whose request payload is larger.
constexpr size_t MaxIncomingPacket = 16 << 20;
// Ten seconds, the limit given to readFully for each request header and payload.
constexpr int IoTimeoutMs = 10000;

// PTPIP_PEER_TRACE=1 prints what the peer receives and answers.
inline void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline void trace(const char *format, ...)
{
    // Read once, on the first call; only the variable's presence counts, so any value, even 0,
    // turns tracing on.
    static const bool enabled = std::getenv("PTPIP_PEER_TRACE") != nullptr;
    if (!enabled)
        return;
    // The steady clock's epoch is unspecified, so the stamps only order and space lines within one
    // run.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "ptpip-peer %.6f: ", std::chrono::duration<double>(now).count());
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Little-endian writer for PTP datasets and PTP/IP packets.
class Writer
{
public:
    // Keeps a reference, so the vector must outlive the Writer; every write appends.
    explicit Writer(std::vector<uint8_t> &out) : m_out(out) { }
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v)
    {
        // Low byte first: u16(0x1234) appends 0x34 then 0x12, and the wider writers build on this
        // the same way.
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v)
    {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void bytes(const uint8_t *p, size_t n) { m_out.insert(m_out.end(), p, p + n); }
    void u16Array(const std::vector<uint16_t> &values)
    {
        u32(uint32_t(values.size()));
        for (uint16_t v : values)
            u16(v);
    }
    void u32Array(const std::vector<uint32_t> &values)
    {
        u32(uint32_t(values.size()));
        for (uint32_t v : values)
            u32(v);
    }
    // A PTP string: a count of UTF-16 units including the terminator, then
    // the units; the empty string is the single count 0.
    void string(const std::string &utf8)
    {
        std::u16string units = toUtf16(utf8);
        // Capped at 254 units so that the count with its terminator, at most 255, fits the
        // one-byte field; "ab" becomes 03 61 00 62 00 00 00.
        if (units.size() > 254)
            units.resize(254);
        if (units.empty()) {
            u8(0);
            return;
        }
        u8(uint8_t(units.size() + 1));
        for (char16_t c : units)
            u16(uint16_t(c));
        u16(0);
    }
    // A null-terminated UTF-16 text without a count, as in the init packets.
    void terminatedString(const std::string &utf8)
    {
        for (char16_t c : toUtf16(utf8))
            u16(uint16_t(c));
        u16(0);
    }
    size_t size() const { return m_out.size(); }
    void patchU32(size_t at, uint32_t v)
    {
        // Overwrites four bytes at an earlier offset, which must already exist in the vector.
        for (int i = 0; i < 4; ++i)
            m_out[at + i] = uint8_t(v >> (8 * i));
    }

    static std::u16string toUtf16(const std::string &s)
    {
        std::u16string out;
        size_t i = 0;
        // Decodes by the lead byte alone; a lead byte that is not valid, or whose sequence would
        // run past the end, becomes U+FFFD and consumes one byte.
        while (i < s.size()) {
            const auto c = uint8_t(s[i]);
            uint32_t cp = 0xFFFD;
            size_t len = 1;
            if (c < 0x80) {
                cp = c;
            } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
                cp = ((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
                len = 2;
            } else if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
                cp = ((c & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
                len = 3;
            } else if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
                cp = ((c & 0x07) << 18) | ((uint8_t(s[i + 1]) & 0x3F) << 12)
                    | ((uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
                len = 4;
            }
            i += len;
            // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after the
            // subtraction, then 0xD83D and 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out.push_back(char16_t(0xD800 + (cp >> 10)));
                out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
            } else {
                out.push_back(char16_t(cp));
            }
        }
        return out;
    }

private:
    std::vector<uint8_t> &m_out;
};

// libgphoto2 closes descriptor 0 whenever a PTP/IP camera disconnects (see
// guardStandardInput()); the peer keeps its own descriptors far from it, since
// it runs in the same process as the libgphoto2 client.
inline int awayFromLowDescriptors(int fd)
{
    // A failed open is passed through so the caller's own check still sees it.
    if (fd < 0)
        return fd;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 100 and sets close-on-exec; if
    // that fails the original, still usable, is kept.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (moved < 0)
        return fd;
    ::close(fd);
    return moved;
}

inline uint32_t readU32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t readU16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Starts a packet; finish() writes its length once the payload is in.
inline size_t beginPacket(Writer &w, uint32_t type)
{
    // The eight-byte header is a zero length placeholder then the type; the returned offset is
    // where finishPacket writes.
    const size_t at = w.size();
    w.u32(0);
    w.u32(type);
    return at;
}

inline void finishPacket(Writer &w, size_t at)
{
    // The length counts the header too, so a four-byte payload gives 12; measuring from at lets
    // packets follow one another in one buffer.
    w.patchU32(at, uint32_t(w.size() - at));
}

inline uint16_t formatForName(const std::string &name)
{
    // The extension is what follows the last dot, lowercased: "IMG.JPG" gives jpg, while a name
    // with no dot gets an empty extension and FormatUndefined.
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg")
        return PtpIpPeer::FormatJpeg;
    if (ext == "mov")
        return PtpIpPeer::FormatMov;
    if (ext == "heic" || ext == "heif")
        return PtpIpPeer::FormatHeif;
    // png has no named constant and is returned as 0x380B.
    if (ext == "png")
        return 0x380B;
    return PtpIpPeer::FormatUndefined;
}

inline std::vector<std::string> splitPath(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty segments are dropped, so "/a//b/" gives {"a", "b"} and an empty path gives no parts.
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty())
            parts.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

inline std::string joinPath(const std::string &a, const std::string &b)
{
    if (a.empty())
        return b;
    return a + '/' + b;
}

} // namespace ptppeer
