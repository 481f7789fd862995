#pragma once

// What the tests' USB port driver and the test peer say to each other over
// the peer's Unix socket: one answer for each request, in order. Both sides
// are built by the project for the same machine, so the headers go over the
// socket as they are in memory.

#include <cstdint>
#include <cstdio>
#include <string>

namespace zelk_usbport {

// The folder of the devices' sockets, one per device, named "BUS-DEV".
constexpr char DevicesVariable[] = "ZELK_TEST_USB_DEVICES";

inline std::string socketName(unsigned bus, unsigned device)
{
    char name[16];
    std::snprintf(name, sizeof name, "%03u-%03u", bus % 1000, device % 1000);
    return name;
}

enum class Op : uint8_t {
    Claim = 'O',       // the host opens the device; busy if another holds it
    BulkOut = 'W',     // arg: bytes that follow
    BulkIn = 'R',      // arg: most bytes wanted
    InterruptIn = 'I', // arg: most bytes wanted
    ClearHalt = 'H',   // arg: the endpoint
    ClassIn = 'C',     // arg: the class request
    ClassOut = 'c',    // arg: the class request
};

// Still-image class requests.
constexpr uint32_t RequestCancel = 0x64;
constexpr uint32_t RequestDeviceReset = 0x66;
constexpr uint32_t RequestDeviceStatus = 0x67;

// libgphoto2's results that the peer answers with (its headers are not for
// every test to include): what its own USB driver makes of libusb's errors.
constexpr int32_t ErrorNotSupported = -6;
constexpr int32_t ErrorTimeout = -10;
constexpr int32_t ErrorRead = -34;  // a stalled endpoint
constexpr int32_t ErrorClaim = -53; // another program holds the device

constexpr uint32_t MaxPacket = 512; // a high-speed bulk endpoint's
// What the driver asks for at a time: libgphoto2 reads data of unknown
// length one packet at a time.
constexpr uint32_t ReadAhead = 1 << 20;

// Flags of a bulk-in answer.
constexpr uint32_t FlagTransferEnds = 1; // the bytes end the device's transfer
constexpr uint32_t FlagZeroPacket = 2;   // ... which a zero length packet closes

// Whole 32-bit fields, so that neither side needs packing.
struct RequestHeader
{
    uint32_t length; // of what follows this field
    uint32_t op;
    uint32_t arg;
    uint32_t timeoutMs;
};

struct AnswerHeader
{
    uint32_t length; // of what follows this field
    int32_t result;  // a libgphoto2 result: bytes, or an error
    uint32_t flags;
};

} // namespace zelk_usbport
