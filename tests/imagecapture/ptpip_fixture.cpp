#include "ptpip_fixture.h"

#include "usbport/usbport_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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

enum : uint16_t {
    EcObjectAdded = 0x4002,
    EcObjectRemoved = 0x4003,
    EcStoreAdded = 0x4004,
    EcStoreRemoved = 0x4005,
};

constexpr uint32_t AllHandles = 0xFFFFFFFF;
constexpr size_t DataChunk = 1 << 20;
constexpr size_t MaxIncomingPacket = 16 << 20;
constexpr int IoTimeoutMs = 10000;

// PTPIP_PEER_TRACE=1 prints what the peer receives and answers.
void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...)
{
    static const bool enabled = std::getenv("PTPIP_PEER_TRACE") != nullptr;
    if (!enabled)
        return;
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
    explicit Writer(std::vector<uint8_t> &out) : m_out(out) { }
    void u8(uint8_t v) { m_out.push_back(v); }
    void u16(uint16_t v)
    {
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
        for (int i = 0; i < 4; ++i)
            m_out[at + i] = uint8_t(v >> (8 * i));
    }

    static std::u16string toUtf16(const std::string &s)
    {
        std::u16string out;
        size_t i = 0;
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
int awayFromLowDescriptors(int fd)
{
    if (fd < 0)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 100);
    if (moved < 0)
        return fd;
    ::close(fd);
    return moved;
}

uint32_t readU32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t readU16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

// Starts a packet; finish() writes its length once the payload is in.
size_t beginPacket(Writer &w, uint32_t type)
{
    const size_t at = w.size();
    w.u32(0);
    w.u32(type);
    return at;
}

void finishPacket(Writer &w, size_t at)
{
    w.patchU32(at, uint32_t(w.size() - at));
}

uint16_t formatForName(const std::string &name)
{
    const auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "jpg" || ext == "jpeg")
        return PtpIpPeer::FormatJpeg;
    if (ext == "mov")
        return PtpIpPeer::FormatMov;
    if (ext == "heic" || ext == "heif")
        return PtpIpPeer::FormatHeif;
    if (ext == "png")
        return 0x380B;
    return PtpIpPeer::FormatUndefined;
}

std::vector<std::string> splitPath(const std::string &path)
{
    std::vector<std::string> parts;
    size_t start = 0;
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

std::string joinPath(const std::string &a, const std::string &b)
{
    if (a.empty())
        return b;
    return a + '/' + b;
}

} // namespace

PtpIpPeer::PtpIpPeer(Transport transport) : m_transport(transport) { }

PtpIpPeer::Transport PtpIpPeer::transportFromEnvironment()
{
    const char *name = std::getenv("ZELK_TEST_TRANSPORT");
    return name && std::strcmp(name, "usb") == 0 ? Transport::Usb : Transport::PtpIp;
}

std::string PtpIpPeer::modelOf(Transport transport)
{
    return transport == Transport::Usb ? "USB PTP Class Camera" : "PTP/IP Camera";
}

PtpIpPeer::~PtpIpPeer()
{
    stop();
}

void PtpIpPeer::setIdentity(const Identity &identity)
{
    std::lock_guard lock(m_mutex);
    m_identity = identity;
}

bool PtpIpPeer::start()
{
    if (m_thread.joinable())
        return true;
    stop(); // what a failed start left
    if (m_transport == Transport::Usb)
        return startUsb();
    auto fail = [this](const char *what) {
        std::lock_guard lock(m_mutex);
        m_error = std::string(what) + ": " + std::strerror(errno);
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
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
    socklen_t len = sizeof addr;
    if (::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return fail("getsockname");
    m_port = ntohs(addr.sin_port);
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void PtpIpPeer::stop()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakePipe[1], &byte, 1);
        m_thread.join();
    }
    for (int *fd : {&m_listenFd, &m_wakePipe[0], &m_wakePipe[1], &m_usbListenFd, &m_kickPipe[0], &m_kickPipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    if (!m_usbSocketPath.empty())
        ::unlink(m_usbSocketPath.c_str());
}

std::string PtpIpPeer::errorString() const
{
    std::lock_guard lock(m_mutex);
    return m_error;
}

std::string PtpIpPeer::portPath() const
{
    if (m_transport == Transport::Usb) {
        char path[32];
        std::snprintf(path, sizeof path, "usb:001,%03u", m_usbDevice);
        return path;
    }
    const std::string port = std::to_string(m_port);
    return "ptpip:127.0.0.1:" + port + ":" + port;
}

// ---------------------------------------------------------------- the store

uint32_t PtpIpPeer::childNamed(uint32_t parent, const std::string &name) const
{
    for (const auto &[handle, o] : m_objects)
        if (o.parent == parent && o.name == name)
            return handle;
    return 0;
}

uint32_t PtpIpPeer::addFolderLocked(const std::string &path, std::vector<uint32_t> *created)
{
    uint32_t parent = 0;
    for (const std::string &part : splitPath(path)) {
        uint32_t handle = childNamed(parent, part);
        if (!handle) {
            Object o;
            o.handle = handle = m_nextHandle++;
            o.parent = parent;
            o.folder = true;
            o.name = part;
            o.format = FormatAssociation;
            o.captureDate = o.modificationDate = "20240101T000000";
            m_objects.emplace(handle, std::move(o));
            if (created)
                created->push_back(handle);
        }
        parent = handle;
    }
    return parent;
}

uint32_t PtpIpPeer::addFolder(const std::string &path)
{
    std::vector<uint32_t> created;
    uint32_t handle;
    bool announce;
    {
        std::lock_guard lock(m_mutex);
        handle = addFolderLocked(path, &created);
        announce = !m_locked;
    }
    if (announce)
        for (uint32_t h : created)
            sendEvent(EcObjectAdded, h);
    return handle;
}

uint32_t PtpIpPeer::addFile(const std::string &folder, File file)
{
    std::vector<uint32_t> created;
    uint32_t handle;
    bool announce;
    {
        std::lock_guard lock(m_mutex);
        const uint32_t parent = addFolderLocked(folder, &created);
        Object o;
        o.handle = handle = m_nextHandle++;
        o.parent = parent;
        o.name = file.name;
        o.format = file.format ? file.format : formatForName(file.name);
        o.data = std::make_shared<const std::vector<uint8_t>>(std::move(file.data));
        if (!file.thumbnail.empty())
            o.thumbnail = std::make_shared<const std::vector<uint8_t>>(std::move(file.thumbnail));
        o.captureDate = file.captureDate;
        o.modificationDate = file.modificationDate.value_or(file.captureDate);
        o.reportedSize = file.reportedSize;
        o.generatedSize = file.generatedSize;
        o.thumbWidth = file.thumbWidth;
        o.thumbHeight = file.thumbHeight;
        o.width = file.width;
        o.height = file.height;
        m_objects.emplace(handle, std::move(o));
        created.push_back(handle);
        announce = !m_locked;
    }
    if (announce)
        for (uint32_t h : created)
            sendEvent(EcObjectAdded, h);
    return handle;
}

void PtpIpPeer::addManyFiles(int count, int perFolder, size_t fileSize)
{
    std::lock_guard lock(m_mutex);
    uint32_t folder = 0;
    for (int i = 0; i < count; ++i) {
        if (i % perFolder == 0)
            folder = addFolderLocked("DCIM/" + std::to_string(100 + i / perFolder) + "APPLE", nullptr);
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.JPG", i % 9999 + 1);
        Object o;
        o.handle = m_nextHandle++;
        o.parent = folder;
        o.name = name;
        o.format = FormatJpeg;
        o.data = std::make_shared<const std::vector<uint8_t>>(patternBytes(fileSize, o.handle));
        o.captureDate = o.modificationDate = "20240501T101500";
        m_objects.emplace(o.handle, std::move(o));
    }
}

void PtpIpPeer::addFromDisk(const std::filesystem::path &dir, const std::string &under)
{
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.path().filename() < b.path().filename(); });
    for (const auto &entry : entries) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            addFolder(joinPath(under, name));
            addFromDisk(entry.path(), joinPath(under, name));
            continue;
        }
        File file;
        file.name = name;
        std::ifstream in(entry.path(), std::ios::binary);
        file.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        const auto mtime = std::chrono::file_clock::to_sys(entry.last_write_time());
        const std::time_t t = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(mtime));
        std::tm tm {};
        localtime_r(&t, &tm);
        char date[32];
        std::strftime(date, sizeof date, "%Y%m%dT%H%M%S", &tm);
        file.captureDate = date;
        addFile(under, std::move(file));
    }
}

void PtpIpPeer::collectSubtree(uint32_t handle, std::vector<uint32_t> &out) const
{
    for (const auto &[h, o] : m_objects)
        if (o.parent == handle)
            collectSubtree(h, out);
    out.push_back(handle);
}

bool PtpIpPeer::removeObject(uint32_t handle)
{
    std::vector<uint32_t> removed;
    bool announce;
    {
        std::lock_guard lock(m_mutex);
        if (!m_objects.count(handle))
            return false;
        collectSubtree(handle, removed);
        for (uint32_t h : removed) {
            m_objects.erase(h);
            forgetScriptsLocked(h);
        }
        announce = !m_locked;
    }
    if (announce)
        for (uint32_t h : removed)
            sendEvent(EcObjectRemoved, h);
    return true;
}

uint32_t PtpIpPeer::handleOf(const std::string &path) const
{
    std::lock_guard lock(m_mutex);
    uint32_t handle = 0;
    for (const std::string &part : splitPath(path)) {
        handle = childNamed(handle, part);
        if (!handle)
            return 0;
    }
    return handle;
}

bool PtpIpPeer::hasObject(uint32_t handle) const
{
    std::lock_guard lock(m_mutex);
    return m_objects.count(handle) != 0;
}

size_t PtpIpPeer::objectCount() const
{
    std::lock_guard lock(m_mutex);
    return m_objects.size();
}

void PtpIpPeer::setDeleteResponse(uint32_t handle, uint16_t response)
{
    std::lock_guard lock(m_mutex);
    m_deleteResponses[handle] = response;
}

void PtpIpPeer::setDownloadResponse(uint32_t handle, uint16_t response)
{
    std::lock_guard lock(m_mutex);
    m_downloadResponses[handle] = response;
}

void PtpIpPeer::dropConnectionDuringDownload(uint32_t handle, size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_downloadDrops[handle] = bytes;
}

void PtpIpPeer::dropConnectionAfterAnswering(uint16_t operation, uint32_t handle)
{
    std::lock_guard lock(m_mutex);
    m_dropsAfterAnswer.insert({operation, handle});
}

void PtpIpPeer::answerLate(uint16_t operation, uint32_t handle, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_lateAnswers[{operation, handle}] = delay;
}

void PtpIpPeer::keepOnDelete(uint32_t handle)
{
    std::lock_guard lock(m_mutex);
    m_keptOnDelete[handle] = true;
}

void PtpIpPeer::injectFault(uint16_t operation, uint32_t handle, Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[{operation, handle}] = fault;
}

void PtpIpPeer::forgetScriptsLocked(uint32_t handle)
{
    m_deleteResponses.erase(handle);
    m_downloadResponses.erase(handle);
    m_downloadDrops.erase(handle);
    m_keptOnDelete.erase(handle);
    m_changesDuringDownload.erase(handle);
    m_dataPhases.erase(handle);
}

void PtpIpPeer::removeStorage()
{
    uint32_t storage;
    {
        std::lock_guard lock(m_mutex);
        if (m_storageRemoved)
            return;
        m_storageRemoved = true;
        storage = m_storageId;
    }
    sendEvent(EcStoreRemoved, storage);
}

std::map<uint32_t, uint32_t> PtpIpPeer::restoreStorage(std::optional<uint32_t> storageId, bool renumber)
{
    std::map<uint32_t, uint32_t> renumbered;
    uint32_t storage;
    {
        std::lock_guard lock(m_mutex);
        if (storageId)
            m_storageId = *storageId;
        storage = m_storageId;
        m_storageRemoved = false;
        if (renumber && !m_objects.empty()) {
            // New handles go out from the last object to the first, so that
            // the device's listing order changes too.
            for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
                renumbered[it->first] = m_nextHandle++;
            auto moved = [&renumbered](uint32_t h) {
                const auto it = renumbered.find(h);
                return it == renumbered.end() ? h : it->second;
            };
            std::map<uint32_t, Object> objects;
            for (auto &[handle, o] : m_objects) {
                o.handle = moved(handle);
                o.parent = moved(o.parent);
                objects.emplace(o.handle, std::move(o));
            }
            m_objects = std::move(objects);
            auto remap = [&moved](auto &scripts) {
                std::remove_reference_t<decltype(scripts)> out;
                for (auto &[h, v] : scripts)
                    out.emplace(moved(h), std::move(v));
                scripts = std::move(out);
            };
            remap(m_deleteResponses);
            remap(m_downloadResponses);
            remap(m_downloadDrops);
            remap(m_keptOnDelete);
            remap(m_changesDuringDownload);
            remap(m_dataPhases);
            std::map<std::pair<uint16_t, uint32_t>, std::chrono::milliseconds> late;
            for (const auto &[key, delay] : m_lateAnswers)
                late[{key.first, moved(key.second)}] = delay;
            m_lateAnswers = std::move(late);
            std::set<std::pair<uint16_t, uint32_t>> drops;
            for (const auto &key : m_dropsAfterAnswer)
                drops.insert({key.first, moved(key.second)});
            m_dropsAfterAnswer = std::move(drops);
            std::map<std::pair<uint16_t, uint32_t>, Fault> faults;
            for (const auto &[key, fault] : m_faults)
                faults[{key.first, moved(key.second)}] = fault;
            m_faults = std::move(faults);
        }
    }
    sendEvent(EcStoreAdded, storage);
    return renumbered;
}

uint32_t PtpIpPeer::storageId() const
{
    std::lock_guard lock(m_mutex);
    return m_storageId;
}

void PtpIpPeer::renameObject(uint32_t handle, const std::string &name)
{
    std::lock_guard lock(m_mutex);
    if (const auto it = m_objects.find(handle); it != m_objects.end())
        it->second.name = name;
}

void PtpIpPeer::changeObject(uint32_t handle, std::vector<uint8_t> data, std::optional<std::string> modificationDate,
                             bool keepInfo)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_objects.find(handle);
    if (it == m_objects.end())
        return;
    Object &o = it->second;
    if (keepInfo && !o.infoSize)
        o.infoSize = o.size();
    if (!keepInfo) {
        o.infoSize.reset();
        if (modificationDate)
            o.modificationDate = *modificationDate;
    }
    o.data = std::make_shared<const std::vector<uint8_t>>(std::move(data));
    o.generatedSize = 0;
}

void PtpIpPeer::changeDuringDownload(uint32_t handle, uint64_t afterBytes, std::vector<uint8_t> data,
                                     std::string modificationDate)
{
    std::lock_guard lock(m_mutex);
    m_changesDuringDownload[handle] = PendingChange{afterBytes, 0, std::move(data), std::move(modificationDate)};
}

void PtpIpPeer::setDataPhase(uint32_t handle, std::optional<uint64_t> announcedLength,
                             std::optional<uint64_t> sentLength)
{
    std::lock_guard lock(m_mutex);
    m_dataPhases[handle] = {announcedLength, sentLength};
}

std::vector<uint32_t> PtpIpPeer::deleteRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_deleteRequests;
}

void PtpIpPeer::setCapabilities(const Capabilities &capabilities)
{
    std::lock_guard lock(m_mutex);
    m_capabilities = capabilities;
}

void PtpIpPeer::setLocked(bool locked, bool showPlaceholderStorage)
{
    std::lock_guard lock(m_mutex);
    m_locked = locked;
    m_placeholderStorage = showPlaceholderStorage;
}

void PtpIpPeer::setThrottle(double bytesPerSecond, std::chrono::microseconds perOperation)
{
    std::lock_guard lock(m_mutex);
    m_throttleRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
    m_throttleOperation = perOperation;
}

void PtpIpPeer::pace(size_t sent)
{
    auto due = m_paceStart + m_paceOperation;
    if (m_paceRate > 0)
        due += std::chrono::nanoseconds(static_cast<int64_t>(double(sent) / m_paceRate * 1e9));
    const auto now = std::chrono::steady_clock::now();
    if (due <= now)
        return;
    std::this_thread::sleep_until(due);
    m_paced += due - now;
}

void PtpIpPeer::setHeld(bool held)
{
    std::lock_guard lock(m_mutex);
    m_held = held;
}

void PtpIpPeer::unlock()
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_locked)
            return;
        m_locked = false;
    }
    uint32_t storage;
    {
        std::lock_guard lock(m_mutex);
        storage = m_storageId;
    }
    sendEvent(EcStoreAdded, storage);
}

int PtpIpPeer::operationCount(uint16_t operation) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_operationCounts.find(operation);
    return it == m_operationCounts.end() ? 0 : it->second;
}

int PtpIpPeer::sessionsOpened() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionsOpened;
}

bool PtpIpPeer::sessionOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionOpen;
}

bool PtpIpPeer::waitForSession(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_sessionChanged.wait_for(lock, timeout, [this] { return m_sessionOpen && m_eventChannelOpen; });
}

std::chrono::nanoseconds PtpIpPeer::busyTime() const
{
    std::lock_guard lock(m_mutex);
    return m_busy;
}

void PtpIpPeer::guardStandardInput()
{
    if (::fcntl(0, F_GETFD) == -1 && errno == EBADF) {
        const int fd = ::open("/dev/null", O_RDONLY); // the lowest free descriptor: 0
        if (fd > 0)
            ::close(fd);
    }
}

std::vector<uint8_t> PtpIpPeer::patternBytes(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (size_t i = 0; i < size; ++i) {
        // xorshift32: cheap, and no two seeds give the same bytes
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = uint8_t(x >> 24);
    }
    return out;
}

void PtpIpPeer::generatedBytes(uint64_t offset, uint8_t *out, size_t size)
{
    static const std::vector<uint8_t> block = patternBytes(1 << 20, 4242);
    while (size > 0) {
        const size_t at = size_t(offset & ((1 << 20) - 1));
        const size_t n = std::min(size, block.size() - at);
        // The MiB's number, folded in, tells each MiB from the others.
        const uint64_t mib = offset >> 20;
        const uint8_t key = uint8_t(mib * 131 + (mib >> 8) * 7 + 1);
        for (size_t i = 0; i < n; ++i)
            out[i] = block[at + i] ^ key;
        out += n;
        size -= n;
        offset += n;
    }
}

bool PtpIpPeer::visibleLocked(const Object &) const
{
    // Every object lives in the real storage, which a locked phone hides.
    return !m_locked && !m_storageRemoved;
}

std::vector<uint32_t> PtpIpPeer::visibleStoragesLocked() const
{
    if (!m_locked && !m_storageRemoved)
        return {m_storageId};
    if (!m_locked)
        return {};
    if (m_placeholderStorage)
        return {LockedStorageId};
    return {};
}

// ---------------------------------------------------------------- operations

PtpIpPeer::Reply PtpIpPeer::deleteEveryObjectLocked(uint16_t format)
{
    // DeleteObject(0xFFFFFFFF) asks for every object on the device (of one
    // format, if the second parameter names one). What the device refuses
    // stays, and so does every folder that still holds something.
    Reply r;
    uint16_t refusal = 0;
    int deleted = 0;
    std::vector<uint32_t> order;
    for (const auto &[handle, o] : m_objects)
        if (visibleLocked(o))
            order.push_back(handle);
    // Children before their folders: a folder goes once it is empty.
    std::vector<uint32_t> subtreeOrder;
    for (uint32_t h : order)
        if (m_objects.at(h).parent == 0)
            collectSubtree(h, subtreeOrder);
    for (uint32_t handle : subtreeOrder) {
        const Object &o = m_objects.at(handle);
        if (format != 0 && format != 0xFFFF && o.format != format)
            continue;
        if (o.folder) {
            const bool empty = std::none_of(m_objects.begin(), m_objects.end(),
                                            [handle](const auto &entry) { return entry.second.parent == handle; });
            if (!empty)
                continue;
        } else {
            auto scripted = m_deleteResponses.find(handle);
            if (scripted == m_deleteResponses.end())
                scripted = m_deleteResponses.find(AllHandles);
            if (scripted != m_deleteResponses.end() && scripted->second != ResponseOk) {
                refusal = refusal ? refusal : scripted->second;
                continue;
            }
            if (m_keptOnDelete.count(handle))
                continue;
        }
        m_objects.erase(handle);
        forgetScriptsLocked(handle);
        ++deleted;
    }
    if (refusal)
        r.code = deleted ? ResponsePartialDeletion : refusal;
    return r;
}

void PtpIpPeer::fillRead(ObjectRead &read, uint64_t pos, uint8_t *out, size_t size)
{
    auto copy = [&read](uint64_t at, uint8_t *to, size_t n) {
        const uint64_t have = read.generatedSize ? read.generatedSize : read.data ? read.data->size() : 0;
        const size_t inside = at < have ? size_t(std::min<uint64_t>(n, have - at)) : 0;
        if (inside && read.generatedSize)
            generatedBytes(at, to, inside);
        else if (inside)
            std::memcpy(to, read.data->data() + at, inside);
        // Past the object's end: bytes that belong to no object.
        for (size_t i = inside; i < n; ++i)
            to[i] = uint8_t(0xA5 ^ ((at + i) * 37));
    };
    if (read.handle) {
        std::lock_guard lock(m_mutex);
        const auto change = m_changesDuringDownload.find(read.handle);
        if (change != m_changesDuringDownload.end()) {
            PendingChange &c = change->second;
            const uint64_t before = c.afterBytes > c.gone ? c.afterBytes - c.gone : 0;
            if (before >= size) {
                c.gone += size;
            } else {
                copy(read.offset + pos, out, size_t(before));
                auto data = std::make_shared<const std::vector<uint8_t>>(std::move(c.data));
                if (const auto it = m_objects.find(read.handle); it != m_objects.end()) {
                    it->second.data = data;
                    it->second.generatedSize = 0;
                    it->second.infoSize.reset();
                    it->second.modificationDate = c.modificationDate;
                }
                trace("object %u changes after %llu bytes of its data went out", read.handle,
                      static_cast<unsigned long long>(c.afterBytes));
                m_changesDuringDownload.erase(change);
                read.data = std::move(data);
                read.generatedSize = 0;
                copy(read.offset + pos + before, out + before, size_t(size - before));
                return;
            }
        }
    }
    copy(read.offset + pos, out, size);
}

PtpIpPeer::Reply PtpIpPeer::execute(uint16_t code, const std::vector<uint32_t> &p)
{
    auto param = [&p](size_t i) { return i < p.size() ? p[i] : 0u; };
    std::lock_guard lock(m_mutex);
    ++m_operationCounts[code];
    Reply r;
    if (!m_sessionOpen && code != OpGetDeviceInfo && code != OpOpenSession) {
        r.code = RcSessionNotOpen;
        return r;
    }
    auto findVisible = [this](uint32_t handle) -> const Object * {
        const auto it = m_objects.find(handle);
        if (it == m_objects.end() || !visibleLocked(it->second))
            return nullptr;
        return &it->second;
    };
    const std::vector<uint32_t> storages = visibleStoragesLocked();
    const bool realStorageShown = std::find(storages.begin(), storages.end(), m_storageId) != storages.end();

    switch (code) {
    case OpGetDeviceInfo: {
        r.hasData = true;
        Writer w(r.data);
        w.u16(100);        // PTP 1.00
        w.u32(m_capabilities.vendorExtension);
        w.u16(100);
        w.string("");
        w.u16(0); // functional mode
        std::vector<uint16_t> operations = {OpGetDeviceInfo, OpOpenSession, OpCloseSession, OpGetStorageIds,
                                            OpGetStorageInfo, OpGetNumObjects, OpGetObjectHandles,
                                            OpGetObjectInfo, OpGetObject, OpGetThumb, OpDeleteObject};
        if (m_capabilities.partialObject)
            operations.push_back(OpGetPartialObject);
        if (m_capabilities.objectPropList)
            operations.push_back(OpGetObjectPropList);
        if (m_capabilities.partialObject64)
            operations.push_back(OpGetPartialObject64);
        w.u16Array(operations);
        w.u16Array({EcObjectAdded, EcObjectRemoved, EcStoreAdded, EcStoreRemoved});
        w.u16Array({}); // device properties
        w.u16Array({}); // capture formats
        w.u16Array({FormatUndefined, FormatAssociation, FormatMov, FormatJpeg});
        w.string(m_identity.manufacturer);
        w.string(m_identity.model);
        w.string(m_identity.deviceVersion);
        w.string(m_identity.serialNumber);
        return r;
    }
    case OpOpenSession:
        if (m_sessionOpen) {
            r.code = RcSessionAlreadyOpen;
            r.params = {m_sessionId};
        } else if (param(0) == 0) {
            r.code = RcInvalidParameter;
        } else {
            m_sessionOpen = true;
            m_sessionId = param(0);
            ++m_sessionsOpened;
            m_sessionChanged.notify_all();
        }
        return r;
    case OpCloseSession:
        m_sessionOpen = false;
        m_sessionChanged.notify_all();
        return r;
    case OpGetStorageIds:
        r.hasData = true;
        Writer(r.data).u32Array(storages);
        return r;
    case OpGetStorageInfo: {
        const uint32_t id = param(0);
        if (std::find(storages.begin(), storages.end(), id) == storages.end()) {
            r.code = RcInvalidStorageId;
            return r;
        }
        const bool placeholder = id == LockedStorageId;
        r.hasData = true;
        Writer w(r.data);
        w.u16(0x0003); // fixed RAM
        w.u16(0x0002); // generic hierarchical
        w.u16(0x0002); // read-only with object deletion
        w.u64(placeholder ? 0 : 128ull << 30);
        w.u64(placeholder ? 0 : 64ull << 30);
        w.u32(placeholder ? 0 : 0xFFFFFFFF);
        w.string(placeholder ? "" : "iPhone Storage");
        w.string("");
        return r;
    }
    case OpGetNumObjects:
    case OpGetObjectHandles: {
        const uint32_t storage = param(0);
        const uint32_t format = param(1);
        const uint32_t parent = param(2);
        if (storage != AllHandles && std::find(storages.begin(), storages.end(), storage) == storages.end()) {
            r.code = RcInvalidStorageId;
            return r;
        }
        if (parent != 0 && parent != AllHandles) {
            const Object *folder = findVisible(parent);
            if (!folder) {
                r.code = RcInvalidObjectHandle;
                return r;
            }
            if (!folder->folder) {
                r.code = RcInvalidParentObject;
                return r;
            }
        }
        std::vector<uint32_t> handles;
        if (realStorageShown && (storage == AllHandles || storage == m_storageId)) {
            for (const auto &[handle, o] : m_objects) {
                if (parent == AllHandles && o.parent != 0)
                    continue;
                if (parent != 0 && parent != AllHandles && o.parent != parent)
                    continue;
                if (format != 0 && format != AllHandles && o.format != format)
                    continue;
                handles.push_back(handle);
            }
        }
        if (code == OpGetNumObjects) {
            r.params = {uint32_t(handles.size())};
        } else {
            r.hasData = true;
            Writer(r.data).u32Array(handles);
        }
        return r;
    }
    case OpGetObjectInfo: {
        const Object *o = findVisible(param(0));
        if (!o) {
            r.code = RcInvalidObjectHandle;
            return r;
        }
        r.hasData = true;
        Writer w(r.data);
        w.u32(m_storageId);
        w.u16(o->format);
        w.u16(0); // no protection: whether a delete succeeds is the device's answer
        // A device tells 0xFFFFFFFF for an object of 4 GiB or more.
        w.u32(o->reportedSize ? *o->reportedSize : uint32_t(std::min<uint64_t>(o->listedSize(), 0xFFFFFFFF)));
        w.u16(o->thumbnail ? FormatJpeg : 0);
        w.u32(o->thumbnail ? uint32_t(o->thumbnail->size()) : 0);
        w.u32(o->thumbnail ? o->thumbWidth : 0);
        w.u32(o->thumbnail ? o->thumbHeight : 0);
        w.u32(o->width);
        w.u32(o->height);
        w.u32(0); // bit depth
        w.u32(o->parent);
        w.u16(o->folder ? 0x0001 : 0); // generic folder
        w.u32(0);
        w.u32(0); // sequence number
        w.string(o->name);
        w.string(o->captureDate);
        w.string(o->modificationDate);
        w.string(""); // keywords
        return r;
    }
    case OpGetObject:
    case OpGetPartialObject:
    case OpGetPartialObject64: {
        if ((code == OpGetPartialObject && !m_capabilities.partialObject)
            || (code == OpGetPartialObject64 && !m_capabilities.partialObject64)) {
            r.code = RcOperationNotSupported;
            return r;
        }
        const Object *o = findVisible(param(0));
        if (!o || o->folder) {
            r.code = RcInvalidObjectHandle;
            return r;
        }
        if (const auto refused = m_downloadResponses.find(o->handle); refused != m_downloadResponses.end()) {
            r.code = refused->second;
            return r;
        }
        if (const auto drop = m_downloadDrops.find(o->handle); drop != m_downloadDrops.end())
            r.dropAfter = drop->second;
        const uint64_t size = o->size();
        uint64_t offset = 0, length = size;
        if (code == OpGetPartialObject || code == OpGetPartialObject64) {
            offset = code == OpGetPartialObject ? param(1) : uint64_t(param(1)) | uint64_t(param(2)) << 32;
            const uint32_t wanted = code == OpGetPartialObject ? param(2) : param(3);
            // The standard allows this: a read that starts at the object's
            // end gets an empty data phase, and one that starts past it is
            // refused with Invalid Parameter.
            if (offset > size) {
                r.code = RcInvalidParameter;
                return r;
            }
            length = std::min<uint64_t>(wanted, size - offset);
        }
        ObjectRead read;
        read.handle = o->handle;
        read.offset = offset;
        read.announced = read.sent = length;
        if (const auto phase = m_dataPhases.find(o->handle); phase != m_dataPhases.end()) {
            // Whole-object lengths, seen through the window this read asks for.
            const uint64_t window = code == OpGetObject ? UINT64_MAX : (code == OpGetPartialObject ? param(2) : param(3));
            auto clip = [&](uint64_t total) { return total > offset ? std::min(window, total - offset) : 0; };
            if (phase->second.first)
                read.announced = clip(*phase->second.first);
            read.sent = phase->second.second ? clip(*phase->second.second) : read.announced;
        }
        read.data = o->data;
        read.generatedSize = o->generatedSize;
        r.hasData = true;
        if (code != OpGetObject)
            r.params = {uint32_t(std::min<uint64_t>(read.sent, 0xFFFFFFFF))};
        r.read = std::move(read);
        return r;
    }
    case OpGetThumb: {
        const Object *o = findVisible(param(0));
        if (!o) {
            r.code = RcInvalidObjectHandle;
            return r;
        }
        if (!o->thumbnail) {
            r.code = RcNoThumbnailPresent;
            return r;
        }
        r.hasData = true;
        ObjectRead read;
        read.data = o->thumbnail;
        read.announced = read.sent = o->thumbnail->size();
        r.read = std::move(read);
        return r;
    }
    case OpGetObjectPropList: {
        // One object's properties (depth 0); whole subtrees are not offered.
        const Object *o = findVisible(param(0));
        if (!m_capabilities.objectPropList) {
            r.code = RcOperationNotSupported;
            return r;
        }
        if (param(0) == AllHandles || param(4) != 0) {
            r.code = RcSpecificationByDepthUnsupported;
            return r;
        }
        if (!o) {
            r.code = RcInvalidObjectHandle;
            return r;
        }
        r.hasData = true;
        Writer w(r.data);
        w.u32(5);
        auto entry = [&](uint16_t prop, uint16_t type) {
            w.u32(o->handle);
            w.u16(prop);
            w.u16(type);
        };
        entry(PropStorageId, TypeUint32);
        w.u32(m_storageId);
        entry(PropObjectFormat, TypeUint16);
        w.u16(o->format);
        entry(PropObjectSize, TypeUint64);
        w.u64(o->listedSize());
        entry(PropObjectFileName, TypeString);
        w.string(o->name);
        entry(PropParentObject, TypeUint32);
        w.u32(o->parent);
        return r;
    }
    case OpDeleteObject: {
        const uint32_t handle = param(0);
        m_deleteRequests.push_back(handle);
        if (handle == AllHandles)
            return deleteEveryObjectLocked(uint16_t(param(1)));
        const Object *o = findVisible(handle);
        if (!o) {
            r.code = RcInvalidObjectHandle;
            return r;
        }
        if (o->folder) {
            // A phone manages its folders itself.
            r.code = ResponseAccessDenied;
            return r;
        }
        auto scripted = m_deleteResponses.find(handle);
        if (scripted == m_deleteResponses.end())
            scripted = m_deleteResponses.find(AllHandles);
        if (scripted != m_deleteResponses.end() && scripted->second != ResponseOk) {
            r.code = scripted->second;
            return r;
        }
        if (m_keptOnDelete.count(handle))
            return r; // answered OK, kept all the same
        m_objects.erase(handle);
        forgetScriptsLocked(handle);
        return r;
    }
    default:
        r.code = RcOperationNotSupported;
        return r;
    }
}

// ---------------------------------------------------------------- the wire

bool PtpIpPeer::readFully(int fd, void *buf, size_t len, int timeoutMs) const
{
    auto *p = static_cast<uint8_t *>(buf);
    bool wait = false; // try first: most reads find their bytes there
    while (len > 0) {
        if (wait) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || fds[1].revents)
                return false;
        }
        if (m_stopping)
            return false;
        const ssize_t got = ::recv(fd, p, len, MSG_DONTWAIT);
        wait = got < 0 && errno == EAGAIN;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0)
            return false;
        p += got;
        len -= size_t(got);
    }
    return true;
}

bool PtpIpPeer::writeVec(int fd, const void *a, size_t alen, const void *b, size_t blen) const
{
    iovec iov[2] = {{const_cast<void *>(a), alen}, {const_cast<void *>(b), blen}};
    int first = 0;
    bool wait = false; // try first: the socket buffer mostly has room
    while (first < 2) {
        if (iov[first].iov_len == 0) {
            ++first;
            continue;
        }
        if (wait) {
            pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wakePipe[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, IoTimeoutMs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP)))
                return false;
        }
        if (m_stopping)
            return false;
        msghdr msg {};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = size_t(2 - first);
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        wait = sent < 0 && errno == EAGAIN;
        if (sent < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (sent < 0)
            return false;
        while (sent > 0 && first < 2) {
            const size_t take = std::min(size_t(sent), iov[first].iov_len);
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + take;
            iov[first].iov_len -= take;
            sent -= ssize_t(take);
            if (iov[first].iov_len == 0)
                ++first;
        }
    }
    return true;
}

bool PtpIpPeer::writeFully(int fd, const void *buf, size_t len) const
{
    return writeVec(fd, buf, len, nullptr, 0);
}

namespace {

struct Packet
{
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

} // namespace

void PtpIpPeer::run()
{
    if (m_transport == Transport::Usb) {
        runUsb();
        return;
    }
    while (!m_stopping) {
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {m_wakePipe[0], POLLIN, 0};
        fds[n++] = {m_listenFd, POLLIN, 0};
        int commandIndex = -1, eventIndex = -1;
        int timeoutMs = -1;
        if (m_late) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_late->due - std::chrono::steady_clock::now());
            timeoutMs = int(std::max<int64_t>(0, left.count()));
        }
        if (m_commandFd >= 0 && !m_late) {
            commandIndex = int(n);
            fds[n++] = {m_commandFd, POLLIN, 0};
        }
        int eventFd;
        {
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
        if (fds[0].revents)
            break;
        if (m_late && std::chrono::steady_clock::now() >= m_late->due) {
            LateReply late = std::move(*m_late);
            m_late.reset();
            trace("late answer to transaction %u goes out now", late.transactionId);
            if (!sendReply(late.transactionId, std::move(late.reply)))
                closeClient();
        }
        if (commandIndex >= 0 && fds[commandIndex].revents && !serveCommand())
            closeClient();
        if (eventIndex >= 0 && fds[eventIndex].revents)
            readEventChannel();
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
    if (!readFully(fd, header, 8, IoTimeoutMs)) {
        ::close(fd);
        return;
    }
    const uint32_t length = readU32(header);
    const uint32_t type = readU32(header + 4);
    trace("new connection %d: packet type %u, length %u", fd, type, length);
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
        held = m_held;
    }
    if (type == InitCommandRequest && !held) {
        closeClient(); // a new client replaces the old one
        std::string name;
        {
            std::lock_guard lock(m_mutex);
            name = m_identity.model;
        }
        const size_t at = beginPacket(w, InitCommandAck);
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
        m_commandFd = fd;
        return;
    }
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
        std::lock_guard lock(m_mutex);
        m_eventChannelOpen = true;
        m_sessionChanged.notify_all();
        return;
    }
    const size_t at = beginPacket(w, InitFail);
    w.u32(0x00000001); // rejected
    finishPacket(w, at);
    writeFully(fd, out.data(), out.size());
    ::close(fd);
}

void PtpIpPeer::closeClient()
{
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
    m_sessionOpen = false;
    m_eventChannelOpen = false;
    m_sessionChanged.notify_all();
}

void PtpIpPeer::readEventChannel()
{
    std::lock_guard lock(m_eventMutex);
    if (m_eventFd < 0)
        return;
    uint8_t header[8];
    bool ok = readFully(m_eventFd, header, 8, IoTimeoutMs);
    const uint32_t length = ok ? readU32(header) : 0;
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
    if (packet.type != CommandRequest)
        return true; // stray data of an operation we do not take: ignore it
    if (packet.payload.size() < 10)
        return false;
    const uint8_t *q = packet.payload.data();
    const uint32_t dataPhase = readU32(q);
    const uint16_t code = readU16(q + 4);
    const uint32_t transactionId = readU32(q + 6);
    std::vector<uint32_t> params;
    for (size_t at = 10; at + 4 <= packet.payload.size() && params.size() < 5; at += 4)
        params.push_back(readU32(q + at));
    if (dataPhase == 2) {
        // The initiator sends data first; none of our operations takes any,
        // but the data must be consumed before the answer.
        Packet data;
        do {
            if (!readPacket(data))
                return false;
        } while (data.type != EndData);
    }
    const auto started = std::chrono::steady_clock::now();
    bool dropAfterAnswer = false;
    Reply reply = respond(code, params, dropAfterAnswer);
    trace("operation 0x%04x (transaction %u) -> 0x%04x", code, transactionId, reply.code);
    if (reply.delay.count() > 0) {
        m_late = LateReply{std::chrono::steady_clock::now() + reply.delay, transactionId, std::move(reply)};
        return true;
    }
    const bool ok = sendReply(transactionId, std::move(reply));
    const auto spent = std::chrono::steady_clock::now() - started - m_paced;
    std::lock_guard lock(m_mutex);
    m_busy += spent;
    return ok && !dropAfterAnswer;
}

PtpIpPeer::Reply PtpIpPeer::respond(uint16_t code, const std::vector<uint32_t> &params, bool &dropAfterAnswer)
{
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        m_paceRate = m_throttleRate;
        m_paceOperation = m_throttleOperation;
    }
    m_paceStart = started;
    m_paced = {};
    Reply reply = execute(code, params);
    std::lock_guard lock(m_mutex);
    const std::pair<uint16_t, uint32_t> key{code, params.empty() ? 0u : params[0]};
    const auto late = m_lateAnswers.find(key);
    if (late != m_lateAnswers.end()) {
        reply.delay = late->second;
        m_lateAnswers.erase(late);
    }
    dropAfterAnswer = m_dropsAfterAnswer.erase(key) > 0;
    if (const auto fault = m_faults.find(key); fault != m_faults.end()) {
        trace("operation 0x%04x gets fault %d", code, int(fault->second));
        switch (fault->second) {
        case Fault::ErrorAfterData:
            reply.code = ResponseGeneralError;
            break;
        case Fault::DataInsteadOfResponse:
            reply.dataInsteadOfResponse = true;
            break;
        case Fault::Stall:
            reply.stall = true;
            break;
        }
        m_faults.erase(fault);
    }
    return reply;
}

bool PtpIpPeer::sendReply(uint32_t transactionId, Reply reply)
{
    std::vector<uint8_t> out;
    Writer w(out);
    if (reply.hasData) {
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
        auto fill = [&](uint64_t pos, size_t n) {
            const uint8_t *p = bytesAt(pos, n, buffer);
            if (reply.read)
                fillRead(*reply.read, pos, buffer.data(), n);
            return p;
        };
        if (reply.dropAfter) {
            const size_t part = size_t(std::min<uint64_t>(*reply.dropAfter, total));
            at = beginPacket(w, DataPacket);
            w.u32(transactionId);
            w.bytes(fill(0, part), part);
            finishPacket(w, at);
            writeFully(m_commandFd, out.data(), out.size());
            return false; // the connection ends here
        }
        if (total <= DataChunk) {
            // Small replies go out in one write: data and response together.
            at = beginPacket(w, EndData);
            w.u32(transactionId);
            w.bytes(fill(0, size_t(total)), size_t(total));
            finishPacket(w, at);
        } else {
            if (!writeFully(m_commandFd, out.data(), out.size()))
                return false;
            out.clear();
            for (uint64_t sent = 0; sent < total;) {
                const size_t chunk = size_t(std::min<uint64_t>(DataChunk, total - sent));
                pace(size_t(sent));
                const uint8_t *p = fill(sent, chunk);
                std::vector<uint8_t> header;
                Writer hw(header);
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

void PtpIpPeer::sendEvent(uint16_t code, uint32_t param)
{
    if (m_transport == Transport::Usb) {
        if (!m_usbClaimed)
            return;
        std::vector<uint8_t> event;
        Writer w(event);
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
        [[maybe_unused]] ssize_t n = ::write(m_kickPipe[1], &byte, 1);
        return;
    }
    std::vector<uint8_t> out;
    Writer w(out);
    const size_t at = beginPacket(w, EventPacket);
    w.u16(code);
    w.u32(0xFFFFFFFF); // events belong to no transaction
    w.u32(param);
    finishPacket(w, at);
    std::lock_guard lock(m_eventMutex);
    // On failure the serving thread, which polls this socket, sees it end
    // and closes it.
    if (m_eventFd >= 0 && !writeFully(m_eventFd, out.data(), out.size()))
        ::shutdown(m_eventFd, SHUT_RDWR);
}

// ---------------------------------------------------------------- USB

namespace {

// The folder of this process's USB devices, made once, for the port driver
// of this process and its children.
std::string usbDevicesFolder()
{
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
    static std::atomic<unsigned> nextDevice{2};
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
        if (m_usbPending) {
            auto due = m_usbPending->deadline;
            if (m_usbPending->op == uint8_t(zelk_usbport::Op::BulkIn) && !m_usbIn.empty())
                due = std::min(due, m_usbIn.front().due);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
            timeoutMs = int(std::clamp<int64_t>(left.count() + 1, 0, 60000));
        }
        if (::poll(fds, n, timeoutMs) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents) {
            char drain[64];
            while (::read(m_kickPipe[0], drain, sizeof drain) > 0) { }
        }
        if (fds[2].revents & POLLIN)
            usbAccept();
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
    // A new host replaces the old one.
    usbCloseClient(false);
    m_usbFd = fd;
}

bool PtpIpPeer::usbAnswer(int32_t result, uint8_t flags, const uint8_t *data, size_t size)
{
    zelk_usbport::AnswerHeader header{uint32_t(sizeof(header) - 4 + size), result, flags};
    return m_usbFd >= 0 && writeVec(m_usbFd, &header, sizeof header, data, size);
}

bool PtpIpPeer::usbServeRequest()
{
    using zelk_usbport::Op;
    zelk_usbport::RequestHeader header{};
    if (!readFully(m_usbFd, &header, sizeof header, IoTimeoutMs) || header.length < sizeof header - 4
        || header.length - (sizeof header - 4) > MaxIncomingPacket)
        return false;
    std::vector<uint8_t> payload(header.length - (sizeof header - 4));
    if (!readFully(m_usbFd, payload.data(), payload.size(), IoTimeoutMs))
        return false;
    const auto now = std::chrono::steady_clock::now();
    switch (Op(header.op)) {
    case Op::Claim: {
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
            m_eventChannelOpen = true;
            m_sessionChanged.notify_all();
        }
        return usbAnswer(0, 0, nullptr, 0);
    }
    case Op::BulkOut: {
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
            for (size_t at = 12; at + 4 <= length && params.size() < 5; at += 4)
                params.push_back(readU32(m_usbOut.data() + at));
            m_usbOut.erase(m_usbOut.begin(), m_usbOut.begin() + length);
            // Data from the host belongs to no operation the peer takes.
            if (type == UsbCommand)
                usbHandleCommand(code, transactionId, params);
        }
        return usbAnswer(int32_t(payload.size()), 0, nullptr, 0);
    }
    case Op::BulkIn:
    case Op::InterruptIn:
        m_usbPending = UsbPending{header.op, header.arg, now + std::chrono::milliseconds(header.timeoutMs)};
        return true;
    case Op::ClearHalt:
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
    Reply reply = respond(code, params, dropAfterAnswer);
    trace("usb: operation 0x%04x (transaction %u) -> 0x%04x", code, transactionId, reply.code);
    // A device's pace: the operation's own time first, then the data's.
    const auto paced = started + m_paceOperation;
    const auto due = std::max(started + reply.delay, paced);
    bool stall = reply.stall;
    uint64_t dataBytes = 0;
    if (reply.hasData) {
        UsbTransfer data;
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
        data.stall = std::exchange(stall, false);
        const bool ends = reply.dropAfter.has_value();
        m_usbIn.push_back(std::move(data));
        if (ends)
            return; // the device goes away within the data
    }
    UsbTransfer response;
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
    if (t.paceRate > 0 && t.pos > 0) {
        const auto ready = t.paceStart + std::chrono::nanoseconds(int64_t(double(t.pos) / t.paceRate * 1e9));
        if (ready > now) {
            t.due = ready; // the poll waits for it
            return;
        }
    }
    m_usbPending.reset();
    if (t.stall) {
        t.stall = false;
        m_usbHalted = true;
        trace("usb: bulk-in endpoint stalls");
        if (!usbAnswer(zelk_usbport::ErrorRead, 0, nullptr, 0))
            usbCloseClient(false);
        return;
    }
    uint64_t n = std::min<uint64_t>(pending.max, t.total - t.pos);
    if (t.dropAt)
        n = std::min<uint64_t>(n, *t.dropAt > t.pos ? *t.dropAt - t.pos : 0);
    std::vector<uint8_t> bytes(n);
    size_t filled = 0;
    if (t.pos < t.head.size()) {
        filled = size_t(std::min<uint64_t>(n, t.head.size() - t.pos));
        std::memcpy(bytes.data(), t.head.data() + t.pos, filled);
    }
    if (filled < n && t.read)
        fillRead(*t.read, t.pos + filled - t.head.size(), bytes.data() + filled, size_t(n - filled));
    t.pos += n;
    const bool gone = t.dropAt && t.pos >= *t.dropAt;
    uint8_t flags = 0;
    bool closeAfter = gone;
    if (t.pos == t.total && !gone) {
        flags = zelk_usbport::FlagTransferEnds;
        if (t.total % zelk_usbport::MaxPacket == 0)
            flags |= zelk_usbport::FlagZeroPacket;
        closeAfter = t.dropAfter;
        m_usbIn.erase(m_usbIn.begin());
    }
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
    m_eventChannelOpen = false;
    m_sessionChanged.notify_all();
}
