#pragma once

// libgphoto2's file API names a device's files by folder and name; the device
// names them by object handle, and its answers to a raw operation reach the
// caller only as the library's log. This reads that log back: the requests
// the PTP driver sends, and what the device answered, from the hex dumps of
// what was read from it (libgphoto2 2.5.30's formats: camlibs/ptp2/usb.c and
// ptpip.c, libgphoto2_port/gphoto2-port.c and gphoto2-port-log.c).

#include "imagecapture/gphoto/GPhotoLibrary.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ic::gphoto {

inline constexpr std::uint16_t PtpGetObjectInfo = 0x1008;
inline constexpr std::uint16_t PtpGetObject = 0x1009;
inline constexpr std::uint16_t PtpDeleteObject = 0x100B;
inline constexpr std::uint16_t PtpGetObjectHandles = 0x1007;
inline constexpr std::uint16_t PtpGetPartialObject = 0x101B;
inline constexpr std::uint16_t PtpGetObjectPropValue = 0x9803;
inline constexpr std::uint16_t PtpGetPartialObject64 = 0x95C1;

inline constexpr std::uint16_t PtpOk = 0x2001;
inline constexpr std::uint16_t PtpOperationNotSupported = 0x2005;
inline constexpr std::uint16_t PtpInvalidObjectHandle = 0x2009;
inline constexpr std::uint16_t PtpInvalidParameter = 0x201D;

// 0xFFFFFFFF as an object handle: "every object" to DeleteObject.
inline constexpr std::uint32_t PtpAllObjects = 0xFFFFFFFF;

struct PtpRequest {
    std::uint16_t code = 0;
    std::vector<std::uint32_t> params;
};

// A request as the driver logs it before it sends it:
// "Sending PTP_OC 0x1009 (Get object) (0x1f) request...".
std::optional<PtpRequest> ptpRequestIn(std::string_view line);

// The bytes of a hex dump the library logged ("... (hexdump of 12 bytes)\n
// 0000  0c 00 ..."); nullopt for a line that is no hex dump.
std::optional<QByteArray> hexDumpBytes(std::string_view line);

enum class PtpTransport { Usb, Ip };

// What the device sent for one transaction, put together from the dumps of
// every read in the lines: the data phase, as long as it announced itself and
// as it came, and the response.
struct PtpAnswer {
    bool hasData = false;
    std::optional<std::uint64_t> announcedLength;
    QByteArray data;
    std::optional<std::uint16_t> response;
    std::vector<std::uint32_t> responseParams;
};
PtpAnswer ptpAnswerIn(const std::vector<LogLine> &lines, PtpTransport transport);

// An ObjectInfo data set.
struct PtpObjectInfo {
    std::uint32_t storageId = 0;
    std::uint16_t format = 0;
    std::uint32_t size = 0; // 0xFFFFFFFF: 4 GiB or more
    std::uint32_t parent = 0;
    QString name;
    QString captureDate;
    QString modificationDate;
};
std::optional<PtpObjectInfo> parseObjectInfo(const QByteArray &data);

// A PTP date as libgphoto2 turns it into a file's time: local time, fields at
// fixed places, whatever follows the seconds ignored; 0 for none.
std::int64_t ptpDateSeconds(const QString &text);

// Whether a name libgphoto2 shows is the name the device tells. The library
// converts the device's UTF-16 into the locale's encoding; where that fails
// (characters outside UCS-2, such as most emoji), every unit past ASCII
// becomes '?'; an object without a name shows as "<none>".
bool sameShownName(const QString &shown, const QString &told);

} // namespace ic::gphoto
