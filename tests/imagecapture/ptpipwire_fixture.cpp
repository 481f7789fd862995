// The test peer's PTP/IP side: a command and an event connection over TCP,
// carrying what the peer's operations answer.

#include "ptppeer_p.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ptppeer;

bool PtpIpPeer::startPtpIp()
{
    auto fail = [this](const char *what) {
        std::lock_guard lock(m_mutex);
        // The message is built before close runs, so the errno text is the one from the call that
        // failed.
        m_error = std::string(what) + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    // If pipe2 fails, fail still closes a listening socket left from an earlier start and resets
    // m_listenFd to -1, so a failed start leaves no socket open.
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        return fail("pipe");
    m_wakePipe[0] = awayFromLowDescriptors(m_wakePipe[0]);
    m_wakePipe[1] = awayFromLowDescriptors(m_wakePipe[1]);
    m_listenFd = awayFromLowDescriptors(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (m_listenFd < 0)
        return fail("socket");
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0; // a free port: tests run in parallel
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("bind");
    if (::listen(m_listenFd, 8) != 0)
        return fail("listen");
    // Binding to port 0 lets the system pick the port, and getsockname then reads back the port
    // that was actually bound.
    socklen_t len = sizeof addr;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return fail("getsockname");
    m_port = ntohs(addr.sin_port);
    // m_stopping is cleared before the thread starts, so the loop does not see a stop flag left
    // from an earlier run.
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

namespace {

// Holds one PTP/IP packet as read from the wire: the type from its 8-byte header and everything
// after that header.
struct Packet
{
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

} // namespace

void PtpIpPeer::runPtpIp()
{
    while (!m_stopping) {
        // There are at most four slots: the wake pipe, the listener, the command socket and the
        // event socket.
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {m_wakePipe[0], POLLIN, 0};
        fds[n++] = {m_listenFd, POLLIN, 0};
        int commandIndex = -1, eventIndex = -1;
        // With no late reply pending, poll waits forever. If one is due 30 ms from now, it waits
        // 30 ms. Once it is overdue, the timeout is clamped to 0 and poll returns at once.
        int timeoutMs = -1;
        if (m_late) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_late->due - std::chrono::steady_clock::now());
            timeoutMs = int(std::max<int64_t>(0, left.count()));
        }
        bool exclusive;
        {
            std::lock_guard lock(m_mutex);
            exclusive = m_exclusive;
        }
        // While a late reply is pending, the command socket is not polled for reading, so its next
        // request stays queued in the socket until the answer has gone out.
        if (m_commandFd >= 0 && !m_late) {
            commandIndex = int(n);
            fds[n++] = {m_commandFd, POLLIN, 0};
        } else if (m_commandFd >= 0 && exclusive) {
            // The client's next request waits behind the late answer, but
            // its hanging up frees the device at once.
            commandIndex = int(n);
            fds[n++] = {m_commandFd, POLLRDHUP, 0};
        }
        int eventFd;
        {
            // m_eventFd is read under m_eventMutex because ptpIpSendEvent uses it from other
            // threads.
            std::lock_guard lock(m_eventMutex);
            eventFd = m_eventFd;
        }
        if (eventFd >= 0) {
            eventIndex = int(n);
            fds[n++] = {eventFd, POLLIN, 0};
        }
        if (::poll(fds, n, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Any activity on the wake pipe ends the loop, and the client is then closed below.
        if (fds[0].revents)
            break;
        // The held reply is moved out and m_late is cleared before sending, so a failed send and
        // the closeClient after it see no pending reply.
        if (m_late && std::chrono::steady_clock::now() >= m_late->due) {
            LateReply late = std::move(*m_late);
            m_late.reset();
            trace("late answer to transaction %u goes out now", late.transactionId);
            if (!sendReply(late.transactionId, std::move(late.reply)))
                closeClient();
        }
        // This branch is reached only in exclusive mode, where the command socket was polled just
        // for POLLRDHUP, so any event on it means the client hung up.
        if (commandIndex >= 0 && m_late && fds[commandIndex].revents) {
            trace("the client hung up while its answer was held back");
            closeClient();
        } else if (commandIndex >= 0 && fds[commandIndex].revents && !serveCommand()) {
            closeClient();
        }
        if (eventIndex >= 0 && fds[eventIndex].revents)
            readEventChannel();
        // New connections are accepted last, after the current client's traffic for this round has
        // been handled.
        if (fds[1].revents & POLLIN)
            acceptClient();
    }
    closeClient();
}

void PtpIpPeer::acceptClient()
{
    const int fd = awayFromLowDescriptors(::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd < 0)
        return;
    // Replies are small and answered one by one: without this, each would
    // wait for the client's delayed ACK.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    uint8_t header[8];
    // Each new connection must first send its init packet: an 8-byte header giving the total
    // length and the packet type.
    if (!readFully(fd, header, 8, IoTimeoutMs)) {
        ::close(fd);
        return;
    }
    const uint32_t length = readU32(header);
    const uint32_t type = readU32(header + 4);
    trace("new connection %d: packet type %u, length %u", fd, type, length);
    // A declared length of 20 leaves a 12-byte payload. A length under 8 or of 4096 or more gets
    // an empty buffer, and the connection is closed below without any answer.
    std::vector<uint8_t> payload(length >= 8 && length < 4096 ? length - 8 : 0);
    if (length < 8 || length >= 4096 || !readFully(fd, payload.data(), payload.size(), IoTimeoutMs)) {
        ::close(fd);
        return;
    }

    std::vector<uint8_t> out;
    Writer w(out);
    bool held = false;
    {
        std::lock_guard lock(m_mutex);
        // A new command connection is refused while m_held is set, or while exclusive mode is on
        // and a client is already connected.
        held = m_held || (m_exclusive && m_commandFd >= 0);
    }
    if (type == InitCommandRequest && !held) {
        closeClient(); // a new client replaces the old one
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            name = m_identity.model;
        }
        const size_t at = beginPacket(w, InitCommandAck);
        // The connection number is bumped for each accepted command connection. The event
        // connection must quote this number to be accepted.
        w.u32(++m_connectionNumber);
        for (int i = 0; i < 16; ++i)
            w.u8(uint8_t(0xA0 + i)); // the device's GUID
        w.terminatedString(name);
        w.u32(0x00010000); // protocol version 1.0
        finishPacket(w, at);
        if (!writeFully(fd, out.data(), out.size())) {
            ::close(fd);
            return;
        }
        // The socket becomes the command channel only after the ack was written, so a client that
        // could not receive the ack is never adopted.
        m_commandFd = fd;
        return;
    }
    // An event channel is accepted only while a command channel exists and only if its first
    // payload word matches the current connection number.
    if (type == InitEventRequest && m_commandFd >= 0 && payload.size() >= 4 && readU32(payload.data()) == m_connectionNumber) {
        const size_t at = beginPacket(w, InitEventAck);
        finishPacket(w, at);
        {
            // Published with the ack sent, so no event overtakes the ack.
            std::lock_guard lock(m_eventMutex);
            if (!writeFully(fd, out.data(), out.size())) {
                ::close(fd);
                return;
            }
            if (m_eventFd >= 0)
                ::close(m_eventFd);
            m_eventFd = fd;
        }
        // Setting m_eventChannelOpen and notifying m_sessionChanged wakes any thread waiting for
        // the session to be fully set up.
        std::lock_guard lock(m_mutex);
        m_eventChannelOpen = true;
        m_sessionChanged.notify_all();
        return;
    }
    // Anything else falls through to here: unknown types, refused or stale init requests, and
    // event requests with the wrong number. Each gets InitFail and is closed.
    const size_t at = beginPacket(w, InitFail);
    w.u32(0x00000001); // rejected
    finishPacket(w, at);
    writeFully(fd, out.data(), out.size());
    ::close(fd);
}

void PtpIpPeer::closeClient()
{
    // Dropping m_late discards any held-back answer, so a later client can never receive it.
    m_late.reset();
    if (m_commandFd >= 0)
        trace("closing the client's connection %d", m_commandFd);
    if (m_commandFd >= 0)
        ::close(m_commandFd);
    m_commandFd = -1;
    {
        std::lock_guard lock(m_eventMutex);
        if (m_eventFd >= 0)
            ::close(m_eventFd);
        m_eventFd = -1;
    }
    std::lock_guard lock(m_mutex);
    // Closing the client also ends its PTP session. Waiters on m_sessionChanged are notified so
    // they see both flags cleared.
    m_sessionOpen = false;
    m_eventChannelOpen = false;
    m_sessionChanged.notify_all();
}

void PtpIpPeer::readEventChannel()
{
    // The lock is held across the read so that ptpIpSendEvent cannot write to the socket or close
    // it in the middle.
    std::lock_guard lock(m_eventMutex);
    if (m_eventFd < 0)
        return;
    uint8_t header[8];
    bool ok = readFully(m_eventFd, header, 8, IoTimeoutMs);
    const uint32_t length = ok ? readU32(header) : 0;
    // Reads or writes that fail and headers with bad lengths all end up in the same path below,
    // which closes only the event socket.
    if (ok && (length < 8 || length > 4096))
        ok = false;
    std::vector<uint8_t> payload(ok ? length - 8 : 0);
    if (ok)
        ok = readFully(m_eventFd, payload.data(), payload.size(), IoTimeoutMs);
    if (ok && readU32(header + 4) == Ping) {
        std::vector<uint8_t> out;
        Writer w(out);
        finishPacket(w, beginPacket(w, Pong));
        ok = writeFully(m_eventFd, out.data(), out.size());
    }
    if (!ok) {
        trace("event channel %d ended", m_eventFd);
        // The client closed its event channel; the command channel decides
        // when the client is gone.
        ::close(m_eventFd);
        m_eventFd = -1;
    }
}

bool PtpIpPeer::serveCommand()
{
    auto readPacket = [this](Packet &packet) {
        uint8_t header[8];
        if (!readFully(m_commandFd, header, 8, IoTimeoutMs))
            return false;
        const uint32_t length = readU32(header);
        // The length counts the 8-byte header itself, so a value below 8 is malformed. Anything
        // above MaxIncomingPacket is also refused, and the connection is dropped.
        if (length < 8 || length > MaxIncomingPacket)
            return false;
        packet.type = readU32(header + 4);
        packet.payload.resize(length - 8);
        return readFully(m_commandFd, packet.payload.data(), packet.payload.size(), IoTimeoutMs);
    };
    Packet packet;
    if (!readPacket(packet))
        return false;
    if (packet.type == Ping) {
        std::vector<uint8_t> out;
        Writer w(out);
        finishPacket(w, beginPacket(w, Pong));
        return writeFully(m_commandFd, out.data(), out.size());
    }
    // Ping is answered on the same channel with an empty Pong packet.
    if (packet.type != CommandRequest)
        return true; // stray data of an operation we do not take: ignore it
    // The payload starts with a data-phase word, a 16-bit operation code and a transaction id, 10
    // bytes in all.
    if (packet.payload.size() < 10)
        return false;
    const uint8_t *q = packet.payload.data();
    const uint32_t dataPhase = readU32(q);
    const uint16_t code = readU16(q + 4);
    const uint32_t transactionId = readU32(q + 6);
    std::vector<uint32_t> params;
    // The parameters follow in 4-byte steps, with at most five kept. A 30-byte payload yields
    // five, and a 12-byte payload yields none, because a trailing fragment shorter than 4 bytes is
    // skipped.
    for (size_t at = 10; at + 4 <= packet.payload.size() && params.size() < 5; at += 4)
        params.push_back(readU32(q + at));
    if (dataPhase == 2) {
        // The initiator sends data first; none of our operations takes any,
        // but the data must be consumed before the answer.
        Packet data;
        // Data packets are read and discarded until the EndData packet arrives. A read failure
        // drops the client.
        do {
            if (!readPacket(data))
                return false;
        } while (data.type != EndData);
    }
    const auto started = std::chrono::steady_clock::now();
    bool dropAfterAnswer = false;
    Reply reply = respond(code, params, dropAfterAnswer);
    trace("operation 0x%04x (transaction %u) -> 0x%04x", code, transactionId, reply.code);
    // A delayed reply is parked in m_late and sent later by the loop. Its time is not added to
    // m_busy.
    if (reply.delay.count() > 0) {
        m_late = LateReply{std::chrono::steady_clock::now() + reply.delay, transactionId, std::move(reply)};
        return true;
    }
    const bool ok = sendReply(transactionId, std::move(reply));
    // m_paced is subtracted from the elapsed time before the rest is added to m_busy.
    const auto spent = std::chrono::steady_clock::now() - started - m_paced;
    std::lock_guard lock(m_mutex);
    m_busy += spent;
    // Even after a successful send, dropAfterAnswer makes the caller close the client.
    return ok && !dropAfterAnswer;
}

bool PtpIpPeer::sendReply(uint32_t transactionId, Reply reply)
{
    std::vector<uint8_t> out;
    Writer w(out);
    if (reply.hasData) {
        // For a generated read, the size announced in StartData can differ from the byte count
        // actually sent. Otherwise both equal the data's size.
        const uint64_t announced = reply.read ? reply.read->announced : reply.data.size();
        const uint64_t total = reply.read ? reply.read->sent : reply.data.size();
        size_t at = beginPacket(w, StartData);
        w.u32(transactionId);
        w.u64(announced);
        finishPacket(w, at);
        auto bytesAt = [&reply](uint64_t pos, size_t n, std::vector<uint8_t> &buffer) -> const uint8_t * {
            if (!reply.read)
                return reply.data.data() + pos;
            buffer.resize(n);
            return buffer.data();
        };
        std::vector<uint8_t> buffer;
        // Bytes come either straight from reply.data or, for a generated read, from fillRead
        // writing into a reused buffer.
        auto fill = [&](uint64_t pos, size_t n) {
            const uint8_t *p = bytesAt(pos, n, buffer);
            if (reply.read)
                fillRead(*reply.read, pos, buffer.data(), n);
            return p;
        };
        if (reply.dropAfter) {
            // The StartData packet is still in out, so it goes out in the same write as the
            // partial DataPacket. With dropAfter set to 100 and 40 bytes in total, only those 40
            // bytes are sent.
            const size_t part = size_t(std::min<uint64_t>(*reply.dropAfter, total));
            at = beginPacket(w, DataPacket);
            w.u32(transactionId);
            w.bytes(fill(0, part), part);
            finishPacket(w, at);
            writeFully(m_commandFd, out.data(), out.size());
            return false; // the connection ends here
        }
        // The response packet is appended to out further down, so StartData, EndData and the
        // response leave in one write.
        if (total <= DataChunk) {
            // Small replies go out in one write: data and response together.
            at = beginPacket(w, EndData);
            w.u32(transactionId);
            w.bytes(fill(0, size_t(total)), size_t(total));
            finishPacket(w, at);
        } else {
            // Large replies send StartData first, then stream the data in chunks without copying
            // them into out.
            if (!writeFully(m_commandFd, out.data(), out.size()))
                return false;
            out.clear();
            for (uint64_t sent = 0; sent < total;) {
                const size_t chunk = size_t(std::min<uint64_t>(DataChunk, total - sent));
                pace(size_t(sent));
                const uint8_t *p = fill(sent, chunk);
                std::vector<uint8_t> header;
                Writer hw(header);
                // Each chunk's header is 12 bytes: length, type and transaction id. A 1000-byte
                // chunk is announced as 1012, and the final chunk is typed EndData.
                hw.u32(uint32_t(12 + chunk));
                hw.u32(sent + chunk == total ? EndData : DataPacket);
                hw.u32(transactionId);
                if (!writeVec(m_commandFd, header.data(), header.size(), p, chunk))
                    return false;
                sent += chunk;
            }
        }
        pace(size_t(total));
    } else {
        pace(0);
    }
    // Here an empty StartData and EndData pair replaces the CommandResponse, appended after
    // anything still in out.
    if (reply.dataInsteadOfResponse) {
        size_t at = beginPacket(w, StartData);
        w.u32(transactionId);
        w.u64(0);
        finishPacket(w, at);
        at = beginPacket(w, EndData);
        w.u32(transactionId);
        finishPacket(w, at);
        return writeFully(m_commandFd, out.data(), out.size());
    }
    const size_t at = beginPacket(w, CommandResponse);
    w.u16(reply.code);
    w.u32(transactionId);
    for (uint32_t p : reply.params)
        w.u32(p);
    finishPacket(w, at);
    return writeFully(m_commandFd, out.data(), out.size());
}

void PtpIpPeer::ptpIpSendEvent(uint16_t code, uint32_t param)
{
    std::vector<uint8_t> out;
    Writer w(out);
    const size_t at = beginPacket(w, EventPacket);
    w.u16(code);
    // The parameter is written as the third field, after the code and the 0xFFFFFFFF transaction
    // id.
    w.u32(0xFFFFFFFF); // events belong to no transaction
    w.u32(param);
    finishPacket(w, at);
    std::lock_guard lock(m_eventMutex);
    // On failure the serving thread, which polls this socket, sees it end
    // and closes it.
    if (m_eventFd >= 0 && !writeFully(m_eventFd, out.data(), out.size()))
        ::shutdown(m_eventFd, SHUT_RDWR);
}
