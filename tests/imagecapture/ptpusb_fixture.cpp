// The test peer's USB side: a still-image device's pipes, played for the
// project's USB port driver (usbport/usbport.cpp) over a Unix socket.

#include "ptppeer_p.h"

#include "usbport/usbport_protocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ptppeer;

namespace {

// The folder of this process's USB devices, made once, for the port driver
// of this process and its children.
std::string usbDevicesFolder()
{
    // Built once per process. An inherited folder is reused so a child's devices land beside its
    // parent's; otherwise mkdtemp makes a fresh one and setenv exports it. An empty result makes
    // startUsb fail.
    static const std::string folder = [] {
        if (const char *set = std::getenv(zelk_usbport::DevicesVariable); set && *set)
            return std::string(set);
        char name[] = "/tmp/zelk-usb-XXXXXX";
        if (!::mkdtemp(name))
            return std::string();
        ::setenv(zelk_usbport::DevicesVariable, name, 1);
        // Sockets go when their peer stops; the folder goes with the process.
        static struct Remover
        {
            std::string path;
            // A function-local static, so the destructor runs at normal exit; it exists only when
            // this process made the folder, and rmdir removes the folder only if it is empty.
            ~Remover() { ::rmdir(path.c_str()); }
        } remover{name};
        return std::string(name);
    }();
    return folder;
}

enum : uint16_t {
    UsbCommand = 1,
    UsbData = 2,
    UsbResponse = 3,
};

// Builds only the 12-byte container header, length then type, code and transaction id; callers
// append the payload, and 8 payload bytes give a length of 20.
std::vector<uint8_t> usbContainer(uint16_t type, uint16_t code, uint32_t transactionId, uint64_t payloadLength)
{
    std::vector<uint8_t> out;
    Writer w(out);
    // Data of 4 GB and more tells no length: it ends at a short packet.
    w.u32(payloadLength + 12 > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(payloadLength + 12));
    w.u16(type);
    w.u16(code);
    w.u32(transactionId);
    return out;
}

} // namespace

bool PtpIpPeer::startUsb()
{
    // Shared by every peer in the process and starting at 2, so each peer without a device number
    // gets its own socket name; atomic for peers started concurrently.
    static std::atomic<unsigned> nextDevice{2};
    // Records the step and errno's text under m_mutex, then closes and resets every descriptor
    // opened so far, so any step can bail out without leaking.
    auto fail = [this](const std::string &what) {
        std::lock_guard lock(m_mutex);
        m_error = what + ": " + std::strerror(errno);
        for (int *fd : {&m_usbListenFd, &m_wakePipe[0], &m_wakePipe[1], &m_kickPipe[0], &m_kickPipe[1]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        return false;
    };
    const std::string folder = usbDevicesFolder();
    if (folder.empty())
        return fail("the USB devices' folder");
    // The kick pipe is non-blocking so runUsb's drain loop stops once it is empty and
    // usbSendEvent's write never blocks.
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0 || ::pipe2(m_kickPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
    for (int *fd : {&m_wakePipe[0], &m_wakePipe[1], &m_kickPipe[0], &m_kickPipe[1]})
        *fd = awayFromLowDescriptors(*fd);
    if (!m_usbDevice)
        m_usbDevice = nextDevice++;
    m_usbSocketPath = folder + "/" + zelk_usbport::socketName(1, m_usbDevice);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_usbSocketPath.size() >= sizeof address.sun_path)
        return fail("socket path too long");
    std::memcpy(address.sun_path, m_usbSocketPath.c_str(), m_usbSocketPath.size() + 1);
    ::unlink(m_usbSocketPath.c_str());
    m_usbListenFd = awayFromLowDescriptors(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_usbListenFd < 0)
        return fail("socket");
    if (::bind(m_usbListenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return fail("bind " + m_usbSocketPath);
    if (::listen(m_usbListenFd, 8) != 0)
        return fail("listen");
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void PtpIpPeer::runUsb()
{
    // One request is served at a time: while a read is pending the client socket is not polled,
    // and usbAnswerPending, run after every wake, replies once data, an event, a stall or the
    // deadline allows.
    while (!m_stopping) {
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {m_wakePipe[0], POLLIN, 0};
        fds[n++] = {m_kickPipe[0], POLLIN, 0};
        fds[n++] = {m_usbListenFd, POLLIN, 0};
        const bool readRequests = m_usbFd >= 0 && !m_usbPending;
        if (readRequests)
            fds[n++] = {m_usbFd, POLLIN, 0};
        int timeoutMs = -1;
        // A pending read bounds the wait by its deadline, or for a bulk read by the first queued
        // transfer's due time if sooner; the extra millisecond makes up for truncation (2.4 ms
        // left waits 3 ms), and a past deadline clamps to 0.
        if (m_usbPending) {
            auto due = m_usbPending->deadline;
            if (m_usbPending->op == uint8_t(zelk_usbport::Op::BulkIn) && !m_usbIn.empty())
                due = std::min(due, m_usbIn.front().due);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            timeoutMs = int(std::clamp<int64_t>(left.count() + 1, 0, 60000));
        }
        // EINTR retries; any other poll failure ends the loop as a stop does.
        if (::poll(fds, n, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            // The kick only wakes poll so a queued event is delivered below; draining keeps it
            // from waking poll again.
            char drain[64];
            while (::read(m_kickPipe[0], drain, sizeof drain) > 0) { }
        }
        if (fds[2].revents & POLLIN)
            usbAccept();
        // fds[3] exists only when readRequests; a hangup there also leads to usbServeRequest,
        // whose failed read drops the client.
        if (readRequests && fds[3].revents && !usbServeRequest())
            usbCloseClient(false);
        usbAnswerPending();
    }
    usbCloseClient(true); // stopped: the device is gone
}

void PtpIpPeer::usbAccept()
{
    const int fd = awayFromLowDescriptors(::accept4(m_usbListenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd < 0)
        return;
    trace("usb: new connection %d", fd);
    if (m_usbFd >= 0) {
        // As on USB, the host that claimed the interface keeps it until it
        // lets go (its end of the socket closes); until then others are
        // refused.
        char byte;
        // A zero-byte peek is end of file: the old host has let go and the new one replaces it.
        // Data waiting, or EAGAIN on an idle open socket, means it still holds the device.
        const ssize_t n = ::recv(m_usbFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n != 0) {
            trace("usb: the device is claimed: connection %d turned away", fd);
            zelk_usbport::RequestHeader header{};
            // The refused peer's first request header is read so that the claim error arrives as
            // its answer.
            if (readFully(fd, &header, sizeof header, IoTimeoutMs)) {
                zelk_usbport::AnswerHeader answer{sizeof(answer) - 4, zelk_usbport::ErrorClaim, 0};
                writeFully(fd, &answer, sizeof answer);
            }
            ::close(fd);
            return;
        }
    }
    usbCloseClient(false);
    m_usbFd = fd;
}

bool PtpIpPeer::usbAnswer(int32_t result, uint32_t flags, const uint8_t *data, size_t size)
{
    // The length field counts the rest of the header and the payload, not itself; with no client
    // nothing is sent and false is returned.
    zelk_usbport::AnswerHeader header{uint32_t(sizeof(header) - 4 + size), result, flags};
    return m_usbFd >= 0 && writeVec(m_usbFd, &header, sizeof header, data, size);
}

bool PtpIpPeer::usbServeRequest()
{
    using zelk_usbport::Op;
    zelk_usbport::RequestHeader header{};
    // The first length check keeps the subtraction in the second from wrapping; a short or
    // oversized request, or a failed read, makes the caller drop the client.
    if (!readFully(m_usbFd, &header, sizeof header, IoTimeoutMs) || header.length < sizeof header - 4
        || header.length - (sizeof header - 4) > MaxIncomingPacket)
        return false;
    std::vector<uint8_t> payload(header.length - (sizeof header - 4));
    if (!readFully(m_usbFd, payload.data(), payload.size(), IoTimeoutMs))
        return false;
    const auto now = std::chrono::steady_clock::now();
    switch (Op(uint8_t(header.op))) {
    case Op::Claim: {
        // m_held is read under m_mutex; when it is set the claim is refused and the connection
        // dropped.
        bool held;
        {
            std::lock_guard lock(m_mutex);
            held = m_held;
        }
        if (held) {
            usbAnswer(zelk_usbport::ErrorClaim, 0, nullptr, 0);
            return false;
        }
        m_usbClaimed = true;
        {
            std::lock_guard lock(m_mutex);
            // A claim opens the event channel and wakes threads waiting on m_sessionChanged.
            m_eventChannelOpen = true;
            m_sessionChanged.notify_all();
        }
        return usbAnswer(0, 0, nullptr, 0);
    }
    case Op::BulkOut: {
        // Containers may span several writes or share one, so bytes collect in m_usbOut and each
        // complete container is taken off the front; a length below 12 cannot be a container and
        // discards everything buffered.
        m_usbOut.insert(m_usbOut.end(), payload.begin(), payload.end());
        while (m_usbOut.size() >= 12) {
            const uint32_t length = readU32(m_usbOut.data());
            if (length < 12) {
                m_usbOut.clear();
                break;
            }
            if (m_usbOut.size() < length)
                break;
            const uint16_t type = readU16(m_usbOut.data() + 4);
            const uint16_t code = readU16(m_usbOut.data() + 6);
            const uint32_t transactionId = readU32(m_usbOut.data() + 8);
            std::vector<uint32_t> params;
            // Up to five parameters follow the header: a length of 20 gives two, and a trailing
            // partial word is ignored.
            for (size_t at = 12; at + 4 <= length && params.size() < 5; at += 4)
                params.push_back(readU32(m_usbOut.data() + at));
            m_usbOut.erase(m_usbOut.begin(), m_usbOut.begin() + length);
            // Data from the host belongs to no operation the peer takes.
            if (type == UsbCommand)
                usbHandleCommand(code, transactionId, params);
        }
        return usbAnswer(int32_t(payload.size()), 0, nullptr, 0);
    }
    case Op::InterruptIn:
        ++m_usbEventReads;
        [[fallthrough]];
    case Op::BulkIn:
        // Reads are not answered here: the request is kept with its maximum size, deadline and the
        // time it was asked, and usbAnswerPending replies later; InterruptIn reads are counted
        // first.
        m_usbPending = UsbPending{uint8_t(header.op), header.arg, now + std::chrono::milliseconds(header.timeoutMs), now, {}};
        return true;
    case Op::ClearHalt:
        if (m_usbHalted)
            ++m_usbHaltsCleared;
        m_usbHalted = false;
        return usbAnswer(0, 0, nullptr, 0);
    case Op::ClassIn:
        if (header.arg == zelk_usbport::RequestDeviceStatus) {
            const uint8_t status[4] = {4, 0, 0x01, 0x20}; // OK
            return usbAnswer(4, 0, status, 4);
        }
        return usbAnswer(zelk_usbport::ErrorNotSupported, 0, nullptr, 0);
    case Op::ClassOut:
        if (header.arg == zelk_usbport::RequestDeviceReset || header.arg == zelk_usbport::RequestCancel) {
            trace("usb: class request 0x%02x drops what was queued", header.arg);
            // Both requests drop queued transfers in either direction and the halt; only a reset
            // also ends the session.
            m_usbIn.clear();
            m_usbOut.clear();
            m_usbHalted = false;
            if (header.arg == zelk_usbport::RequestDeviceReset) {
                std::lock_guard lock(m_mutex);
                m_sessionOpen = false;
                m_sessionChanged.notify_all();
            }
            return usbAnswer(0, 0, nullptr, 0);
        }
        return usbAnswer(zelk_usbport::ErrorNotSupported, 0, nullptr, 0);
    }
    return usbAnswer(zelk_usbport::ErrorNotSupported, 0, nullptr, 0);
}

void PtpIpPeer::usbHandleCommand(uint16_t code, uint32_t transactionId, const std::vector<uint32_t> &params)
{
    const auto started = std::chrono::steady_clock::now();
    bool dropAfterAnswer = false;
    // respond computes the reply; its data phase, if any, and then its response are queued on
    // m_usbIn, which bulk reads drain in order.
    Reply reply = respond(code, params, dropAfterAnswer);
    trace("usb: operation 0x%04x (transaction %u) -> 0x%04x", code, transactionId, reply.code);
    // A device's pace: the operation's own time first, then the data's.
    const auto paced = started + m_paceOperation;
    // The phase is due at the later of the reply's own delay and the operation pace: a 5 ms delay
    // with a 20 ms pace is due 20 ms after the start.
    const auto due = std::max(started + reply.delay, paced);
    bool stall = reply.stall;
    uint64_t dataBytes = 0;
    if (reply.hasData) {
        UsbTransfer data;
        // A streamed reply announces its own length, which may differ from what is sent; the
        // transfer's total is the header plus the bytes actually sent.
        const uint64_t announced = reply.read ? reply.read->announced : reply.data.size();
        data.head = usbContainer(UsbData, code, transactionId, announced);
        if (reply.read) {
            data.total = data.head.size() + reply.read->sent;
            data.read = std::move(reply.read);
        } else {
            data.head.insert(data.head.end(), reply.data.begin(), reply.data.end());
            data.total = data.head.size();
        }
        if (reply.dropAfter)
            data.dropAt = 12 + *reply.dropAfter;
        data.due = due;
        data.paceStart = paced;
        data.paceRate = m_paceRate;
        dataBytes = data.total;
        // The stall moves to the data phase, leaving the response unstalled.
        data.stall = std::exchange(stall, false);
        const bool ends = reply.dropAfter.has_value();
        m_usbIn.push_back(std::move(data));
        if (ends)
            return; // the device goes away within the data
    }
    UsbTransfer response;
    // A 12-byte data container with no payload takes the response's place.
    if (reply.dataInsteadOfResponse) {
        response.head = usbContainer(UsbData, code, transactionId, 0);
    } else {
        response.head = usbContainer(UsbResponse, reply.code, transactionId, 4 * reply.params.size());
        Writer w(response.head);
        for (uint32_t p : reply.params)
            w.u32(p);
    }
    response.total = response.head.size();
    response.due = due;
    if (m_paceRate > 0)
        response.due = std::max(due, paced + std::chrono::nanoseconds(int64_t(double(dataBytes) / m_paceRate * 1e9)));
    response.stall = stall;
    response.dropAfter = dropAfterAnswer;
    m_usbIn.push_back(std::move(response));
    std::lock_guard lock(m_mutex);
    m_busy += std::chrono::steady_clock::now() - started;
}

void PtpIpPeer::usbAnswerPending()
{
    if (!m_usbPending || m_usbFd < 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    const UsbPending pending = *m_usbPending;
    // Event reads bypass halts and queued transfers: the oldest event is delivered, cut to the
    // requested size, or the read times out at its deadline.
    if (pending.op == uint8_t(zelk_usbport::Op::InterruptIn)) {
        std::vector<uint8_t> event;
        {
            std::lock_guard lock(m_eventMutex);
            if (!m_usbEvents.empty()) {
                event = std::move(m_usbEvents.front());
                m_usbEvents.erase(m_usbEvents.begin());
            }
        }
        if (!event.empty()) {
            m_usbPending.reset();
            const size_t n = std::min<size_t>(event.size(), pending.max);
            if (!usbAnswer(int32_t(n), 0, event.data(), n))
                usbCloseClient(false);
        } else if (now >= pending.deadline) {
            m_usbPending.reset();
            if (!usbAnswer(zelk_usbport::ErrorTimeout, 0, nullptr, 0))
                usbCloseClient(false);
        }
        return;
    }
    if (m_usbHalted) {
        m_usbPending.reset();
        if (!usbAnswer(zelk_usbport::ErrorRead, 0, nullptr, 0))
            usbCloseClient(false);
        return;
    }
    if (m_usbIn.empty() || m_usbIn.front().due > now) {
        if (now >= pending.deadline) {
            m_usbPending.reset();
            trace("usb: read times out");
            if (!usbAnswer(zelk_usbport::ErrorTimeout, 0, nullptr, 0))
                usbCloseClient(false);
        }
        return;
    }
    UsbTransfer &t = m_usbIn.front();
    uint64_t n = std::min<uint64_t>(pending.max, t.total - t.pos);
    if (t.dropAt)
        n = std::min<uint64_t>(n, *t.dropAt > t.pos ? *t.dropAt - t.pos : 0);
    if (t.paceRate > 0 && !t.stall) {
        // Bytes cross a USB bus only while the host asks for them: a read's
        // time starts once it is asked, the device is ready and the bytes
        // before it have crossed, so a host that is late to ask loses that
        // time, as it would with a phone.
        if (!pending.crossed) {
            // Worked out once per read: it starts at the latest of when it was asked, the pace
            // start and the end of the previous read, and 512 bytes at 1,000,000 bytes per second
            // cross 512 µs later.
            const auto start = std::max({pending.asked, t.paceStart, m_usbBusFree});
            m_usbPending->crossed = start + std::chrono::nanoseconds(int64_t(double(n) / t.paceRate * 1e9));
        }
        if (*m_usbPending->crossed > now) {
            t.due = *m_usbPending->crossed; // the poll waits for it
            return;
        }
        m_usbBusFree = *m_usbPending->crossed;
    }
    m_usbPending.reset();
    if (t.stall) {
        // The stall fails this read and halts the endpoint; the transfer stays queued with its
        // stall cleared, so after ClearHalt its bytes are delivered.
        t.stall = false;
        m_usbHalted = true;
        trace("usb: bulk-in endpoint stalls");
        if (!usbAnswer(zelk_usbport::ErrorRead, 0, nullptr, 0))
            usbCloseClient(false);
        return;
    }
    std::vector<uint8_t> bytes(n);
    size_t filled = 0;
    // Bytes come first from the stored head, then from the streamed read at the offset past the
    // head.
    if (t.pos < t.head.size()) {
        filled = size_t(std::min<uint64_t>(n, t.head.size() - t.pos));
        std::memcpy(bytes.data(), t.head.data() + t.pos, filled);
    }
    if (filled < n && t.read)
        fillRead(*t.read, t.pos + filled - t.head.size(), bytes.data() + filled, size_t(n - filled));
    t.pos += n;
    const bool gone = t.dropAt && t.pos >= *t.dropAt;
    uint32_t flags = 0;
    bool closeAfter = gone;
    if (t.pos == t.total && !gone) {
        flags = zelk_usbport::FlagTransferEnds;
        // A transfer that is a whole number of packets also gets the zero-length-packet flag,
        // which marks its end as on USB.
        if (t.total % zelk_usbport::MaxPacket == 0)
            flags |= zelk_usbport::FlagZeroPacket;
        closeAfter = t.dropAfter;
        m_usbIn.erase(m_usbIn.begin());
    }
    // A failed write, a reached drop point or a finished response marked to drop each end the
    // connection as the device going away.
    if (!usbAnswer(int32_t(n), flags, bytes.data(), bytes.size()) || closeAfter) {
        trace("usb: the device goes away");
        usbCloseClient(true);
    }
}

void PtpIpPeer::usbCloseClient(bool deviceGone)
{
    if (m_usbFd >= 0) {
        trace("usb: closing connection %d%s", m_usbFd, deviceGone ? " (device gone)" : "");
        ::close(m_usbFd);
    }
    m_usbFd = -1;
    m_usbIn.clear();
    m_usbOut.clear();
    m_usbPending.reset();
    m_usbHalted = false;
    m_usbClaimed = false;
    {
        std::lock_guard lock(m_eventMutex);
        m_usbEvents.clear();
    }
    std::lock_guard lock(m_mutex);
    // A host that lets go leaves the device's session open, as on USB; a
    // device that goes away ends it.
    if (deviceGone)
        m_sessionOpen = false;
    // Closing the event channel and notifying lets threads waiting on m_sessionChanged see that
    // the host is gone.
    m_eventChannelOpen = false;
    m_sessionChanged.notify_all();
}

void PtpIpPeer::usbSendEvent(uint16_t code, uint32_t param)
{
    if (!m_usbClaimed)
        return;
    std::vector<uint8_t> event;
    Writer w(event);
    // A 16-byte event container: length, type 4, code, transaction id and one parameter.
    w.u32(16);
    w.u16(4); // event container
    w.u16(code);
    w.u32(0xFFFFFFFF);
    w.u32(param);
    {
        std::lock_guard lock(m_eventMutex);
        m_usbEvents.push_back(std::move(event));
    }
    const char byte = 1;
    // The byte only wakes poll; if the non-blocking pipe is full the write fails, but the bytes
    // already in it still wake poll.
    [[maybe_unused]] ssize_t n = ::write(m_kickPipe[1], &byte, 1);
}
