// The test peer's device: its store, scripts and PTP operations, which both
// transports (ptpipwire_fixture.cpp, ptpusb_fixture.cpp) carry.

#include "ptppeer_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

using namespace ptppeer;

namespace {

// Adds up a map's values into a value-initialised sum, so an empty map gives zero; used for the
// totals of operations and bytes read.
template<typename Map>
typename Map::mapped_type sumOfValues(const Map &map)
{
    typename Map::mapped_type sum{};
    for (const auto &[key, value] : map)
        sum += value;
    return sum;
}

} // namespace

PtpIpPeer::PtpIpPeer(Transport transport) : m_transport(transport) { }

// Only the exact value "usb" selects USB; an unset or any other value gives PTP/IP.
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

// A running thread means the peer is already up, so a second start succeeds without restarting.
// Otherwise stop() first closes descriptors and removes a socket path that an earlier failed start
// may have left, then the transport's own start runs.
bool PtpIpPeer::start()
{
    if (m_thread.joinable())
        return true;
    stop(); // what a failed start left
    return m_transport == Transport::Usb ? startUsb() : startPtpIp();
}

void PtpIpPeer::run()
{
    if (m_transport == Transport::Usb)
        runUsb();
    else
        runPtpIp();
}

// m_stopping is set before the wake byte goes out, so a thread woken from poll, or about to call
// recv or sendmsg, sees it and leaves readFully or writeVec with false; join then waits for it.
void PtpIpPeer::stop()
{
    if (m_thread.joinable()) {
        m_stopping = true;
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wakePipe[1], &byte, 1);
        m_thread.join();
    }
    // Each descriptor is closed once and set to -1, so a second stop, as the destructor makes,
    // closes nothing twice.
    for (int *fd : {&m_listenFd, &m_wakePipe[0], &m_wakePipe[1], &m_usbListenFd, &m_kickPipe[0], &m_kickPipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
    // Removes the USB socket's file from the file system.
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
    // Linear scan for the first child of parent with that name; 0 means none, and as a parent it
    // means the root. m_objects is read unlocked: every caller shown holds m_mutex.
    for (const auto &[handle, o] : m_objects)
        if (o.parent == parent && o.name == name)
            return handle;
    return 0;
}

// Walks the path from the root, reusing folders that exist and creating the rest, outermost first,
// with fixed dates and the association format. The handles made are appended to created when it is
// given. Returns the innermost folder, or 0 for an empty path.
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
    // Events go out after the lock scope ends, so m_mutex is not held while sendEvent writes. A
    // locked device announces nothing; its objects appear later through unlock's StoreAdded.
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
        // Format 0 means take it from the file's name.
        o.format = file.format ? file.format : formatForName(file.name);
        // The bytes sit in a shared const buffer, so a read in progress keeps the buffer it
        // started with even if changeObject later swaps in another.
        o.data = std::make_shared<const std::vector<uint8_t>>(std::move(file.data));
        if (!file.thumbnail.empty())
            o.thumbnail = std::make_shared<const std::vector<uint8_t>>(std::move(file.thumbnail));
        o.captureDate = file.captureDate;
        // Without its own modification date the file uses its capture date.
        o.modificationDate = file.modificationDate.value_or(file.captureDate);
        o.reportedSize = file.reportedSize;
        o.generatedSize = file.generatedSize;
        o.thumbWidth = file.thumbWidth;
        o.thumbHeight = file.thumbHeight;
        o.width = file.width;
        o.height = file.height;
        o.infoWithoutName = file.infoWithoutName;
        m_objects.emplace(handle, std::move(o));
        // New folders are announced before the file, outer folders first.
        created.push_back(handle);
        announce = !m_locked;
    }
    if (announce)
        for (uint32_t h : created)
            sendEvent(EcObjectAdded, h);
    return handle;
}

// Builds count files under one lock and sends no events. A new folder starts every perFolder
// files, numbered from 100: with perFolder 1000, file 2500 lands in folder 102. perFolder must not
// be 0. Names wrap after 9999 files, so file 9999 is named IMG_0001 again; the data's seed is the
// handle, so contents still differ.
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
    // Sorted by name, so handles come out in the same order whatever order the directory yields.
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return a.path().filename() < b.path().filename(); });
    for (const auto &entry : entries) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory()) {
            // The folder is added, and announced, before its contents.
            addFolder(joinPath(under, name));
            addFromDisk(entry.path(), joinPath(under, name));
            continue;
        }
        File file;
        file.name = name;
        std::ifstream in(entry.path(), std::ios::binary);
        file.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // The file's time becomes local time in the form strftime writes below and serves as the
        // capture date; addFile then uses it for the modification date too.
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

// Post-order: all descendants are appended before the handle itself, so removal and bulk deletion
// reach children before their folders. Each level scans the whole map.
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
        // Unknown handle: nothing changes and no event is sent.
        if (!m_objects.count(handle))
            return false;
        collectSubtree(handle, removed);
        // Scripts of each removed handle go with it.
        for (uint32_t h : removed) {
            m_objects.erase(h);
            forgetScriptsLocked(h);
        }
        announce = !m_locked;
    }
    // ObjectRemoved goes out per handle, descendants first; none while locked.
    if (announce)
        for (uint32_t h : removed)
            sendEvent(EcObjectRemoved, h);
    return true;
}

// Follows the path one name at a time from the root; any missing part, or an empty path, gives 0.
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

// A script under AllHandles applies to every handle that has none of its own; a ResponseOk script
// lets the delete go through.
void PtpIpPeer::setDeleteResponse(uint32_t handle, uint16_t response)
{
    std::lock_guard lock(m_mutex);
    m_deleteResponses[handle] = response;
}

// Any code stored here, ResponseOk included, is returned for a download of that handle instead of
// data.
void PtpIpPeer::setDownloadResponse(uint32_t handle, uint16_t response)
{
    std::lock_guard lock(m_mutex);
    m_downloadResponses[handle] = response;
}

// The byte count reaches the transport as the reply's dropAfter on every download of the handle
// until the object goes.
void PtpIpPeer::dropConnectionDuringDownload(uint32_t handle, size_t bytes)
{
    std::lock_guard lock(m_mutex);
    m_downloadDrops[handle] = bytes;
}

// Keyed by operation and first parameter; respond uses it once, then erases it.
void PtpIpPeer::dropConnectionAfterAnswering(uint16_t operation, uint32_t handle)
{
    std::lock_guard lock(m_mutex);
    m_dropsAfterAnswer.insert({operation, handle});
}

// One-shot too: respond hands the delay to the reply and erases it.
void PtpIpPeer::answerLate(uint16_t operation, uint32_t handle, std::chrono::milliseconds delay)
{
    std::lock_guard lock(m_mutex);
    m_lateAnswers[{operation, handle}] = delay;
}

// DeleteObject then answers OK and keeps the object, singly or in a bulk delete.
void PtpIpPeer::keepOnDelete(uint32_t handle)
{
    std::lock_guard lock(m_mutex);
    m_keptOnDelete[handle] = true;
}

// Used once, by the next operation with this code and first parameter.
void PtpIpPeer::injectFault(uint16_t operation, uint32_t handle, Fault fault)
{
    std::lock_guard lock(m_mutex);
    m_faults[{operation, handle}] = fault;
}

// Drops only scripts keyed by handle alone; late answers, drops after answering and faults, keyed
// by operation too, stay.
void PtpIpPeer::forgetScriptsLocked(uint32_t handle)
{
    m_deleteResponses.erase(handle);
    m_downloadResponses.erase(handle);
    m_downloadDrops.erase(handle);
    m_keptOnDelete.erase(handle);
    m_overruns.erase(handle);
    m_changesDuringDownload.erase(handle);
    m_dataPhases.erase(handle);
}

// A second call does nothing. While removed, visibleLocked hides every object but keeps it, and
// restoreStorage brings them back.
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
        // Worked case: objects 5, 6 and 7 with m_nextHandle 8 become 7→8, 6→9, 5→10, and the
        // returned map says so. Parents, per-handle scripts and the operation-keyed ones follow
        // their object.
        if (renumber && !m_objects.empty()) {
            // New handles go out from the last object to the first, so that
            // the device's listing order changes too.
            for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
                renumbered[it->first] = m_nextHandle++;
            // Handles without a new number, such as the root parent 0 or an AllHandles script key,
            // keep theirs.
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
            // One generic lambda rebuilds each per-handle map under new keys, keeping its type.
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
            remap(m_overruns);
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
    // StoreAdded goes out even when the storage was not removed; the returned map is empty unless
    // renumbering took place.
    sendEvent(EcStoreAdded, storage);
    return renumbered;
}

uint32_t PtpIpPeer::storageId() const
{
    std::lock_guard lock(m_mutex);
    return m_storageId;
}

// An unknown handle is ignored; no event tells the host of the new name.
void PtpIpPeer::renameObject(uint32_t handle, const std::string &name)
{
    std::lock_guard lock(m_mutex);
    if (const auto it = m_objects.find(handle); it != m_objects.end())
        it->second.name = name;
}

// With keepInfo, infoSize records size() the first time and keeps that first value over later
// changes, and the modification date stays. Without it the record is cleared and a given date
// applied. Either way the new bytes replace any generated content.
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

// fillRead applies the change once afterBytes of the object's data have gone out, counted across
// every read of the handle.
void PtpIpPeer::changeDuringDownload(uint32_t handle, uint64_t afterBytes, std::vector<uint8_t> data,
                                     std::string modificationDate)
{
    std::lock_guard lock(m_mutex);
    m_changesDuringDownload[handle] = PendingChange{afterBytes, 0, std::move(data), std::move(modificationDate)};
}

// Adds extra bytes to both the announced and sent lengths of partial reads; whole-object reads
// ignore it.
void PtpIpPeer::sendMoreThanAsked(uint32_t handle, uint32_t extra)
{
    std::lock_guard lock(m_mutex);
    m_overruns[handle] = extra;
}

// Lengths are for the whole object, and each read clips them to its own window. With no announced
// length the real one stays; with no sent length, what was announced is sent.
void PtpIpPeer::setDataPhase(uint32_t handle, std::optional<uint64_t> announcedLength,
                             std::optional<uint64_t> sentLength)
{
    std::lock_guard lock(m_mutex);
    m_dataPhases[handle] = {announcedLength, sentLength};
}

// Every DeleteObject's first parameter in arrival order, refused ones and AllHandles included.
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

// Locking hides the real storage and all objects; with showPlaceholderStorage an empty placeholder
// storage is listed instead. No event is sent here; unlock() announces the storage.
void PtpIpPeer::setLocked(bool locked, bool showPlaceholderStorage)
{
    std::lock_guard lock(m_mutex);
    m_locked = locked;
    m_placeholderStorage = showPlaceholderStorage;
}

// A rate of zero or less turns byte pacing off. respond copies both values at the start of each
// operation, so a change applies from the next one.
void PtpIpPeer::setThrottle(double bytesPerSecond, std::chrono::microseconds perOperation)
{
    std::lock_guard lock(m_mutex);
    m_throttleRate = bytesPerSecond > 0 ? bytesPerSecond : 0;
    m_throttleOperation = perOperation;
}

// Sleeps until the operation has taken at least the per-operation time plus sent bytes at the set
// rate, counted from when respond began it. Worked case: 10 ms per operation, 1,000,000 bytes/s
// and 500,000 bytes sent give a deadline 510 ms after the start. If that time has passed it
// returns at once. Time slept adds up in m_paced.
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

void PtpIpPeer::setExclusive(bool exclusive)
{
    std::lock_guard lock(m_mutex);
    m_exclusive = exclusive;
}

// Does nothing on an unlocked device; otherwise all objects become visible together, announced by
// one StoreAdded rather than an event per object.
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

// Every call to execute counts, refused ones too, since the count rises before the session check.
int PtpIpPeer::operationCount(uint16_t operation) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_operationCounts.find(operation);
    return it == m_operationCounts.end() ? 0 : it->second;
}

int PtpIpPeer::operationCount() const
{
    std::lock_guard lock(m_mutex);
    return sumOfValues(m_operationCounts);
}

// Sums the chunk sizes fillRead was asked for; bytes past an object's end count too.
uint64_t PtpIpPeer::bytesRead() const
{
    std::lock_guard lock(m_mutex);
    return sumOfValues(m_bytesRead);
}

uint64_t PtpIpPeer::bytesRead(uint32_t handle) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_bytesRead.find(handle);
    return it == m_bytesRead.end() ? 0 : it->second;
}

// Rises only when OpenSession succeeds.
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

// True once the session and the event channel are both open, false after the timeout. OpenSession
// and CloseSession notify the condition variable.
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

// If descriptor 0 is closed, opening /dev/null takes it, so no later socket or file is given 0. A
// descriptor above 0 means 0 was taken meanwhile, and the extra one is closed.
void PtpIpPeer::guardStandardInput()
{
    if (::fcntl(0, F_GETFD) == -1 && errno == EBADF) {
        const int fd = ::open("/dev/null", O_RDONLY); // the lowest free descriptor: 0
        if (fd > 0)
            ::close(fd);
    }
}

PtpIpPeer::File PtpIpPeer::patternFile(std::string name, size_t size, uint32_t seed)
{
    File file;
    file.name = std::move(name);
    file.data = patternBytes(size, seed);
    return file;
}

// The seed is mixed into the starting state, then each byte is the top eight bits of the next
// xorshift32 state. The same size and seed always give the same bytes, and size 0 gives an empty
// vector.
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

// Content for a generated object at any offset comes from one 1 MiB block built once. Each byte is
// the block's byte at offset modulo 1 MiB, XORed with a key from the MiB's index, so any range can
// be produced or checked without storing the object. Worked case: 1 MiB from offset 1.5 MiB takes
// the block's second half under the key of MiB 1, then its first half under the key of MiB 2.
void PtpIpPeer::generatedBytes(uint64_t offset, uint8_t *out, size_t size)
{
    static const std::vector<uint8_t> block = patternBytes(1 << 20, 4242);
    while (size > 0) {
        const size_t at = size_t(offset & ((1 << 20) - 1));
        const size_t n = std::min(size, block.size() - at);
        // The MiB's number, folded in, tells each MiB from the others.
        const uint64_t mib = offset >> 20;
        const uint8_t key = uint8_t(mib * 131 + (mib >> 8) * 7 + 1);
        // Eight bytes at a time: tests make and check files of 4 GB.
        const uint64_t wideKey = 0x0101010101010101ull * key;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, block.data() + at + i, 8);
            v ^= wideKey;
            std::memcpy(out + i, &v, 8);
        }
        // The last 0 to 7 bytes of the run, one at a time.
        for (; i < n; ++i)
            out[i] = block[at + i] ^ key;
        out += n;
        size -= n;
        offset += n;
    }
}

// The object itself is not looked at; visibility is the same for all objects.
bool PtpIpPeer::visibleLocked(const Object &) const
{
    // Every object lives in the real storage, which a locked phone hides.
    return !m_locked && !m_storageRemoved;
}

// Unlocked: the real storage, or none once removed. Locked: the placeholder if asked for, else
// none, whether removed or not.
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
    // The first refusal code met; later ones are ignored.
    uint16_t refusal = 0;
    int deleted = 0;
    std::vector<uint32_t> order;
    // Visibility does not depend on the object, so this takes every object or none.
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
        // 0 and 0xFFFF mean any format. A named format other than the association format skips
        // every folder, so folders then stay.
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
            // A kept object counts neither as refused nor as deleted.
            if (m_keptOnDelete.count(handle))
                continue;
        }
        // Nothing is announced for objects deleted here.
        m_objects.erase(handle);
        forgetScriptsLocked(handle);
        ++deleted;
    }
    // Worked case: of two files, one refused with ResponseAccessDenied and one deleted, the answer
    // is ResponsePartialDeletion; had none been deleted, it would be ResponseAccessDenied. Deleted
    // folders count too.
    if (refusal)
        r.code = deleted ? ResponsePartialDeletion : refusal;
    return r;
}

// Copies size bytes at position pos of a read, that is read.offset + pos in the object. For reads
// naming a handle it counts the bytes and applies a pending change.
void PtpIpPeer::fillRead(ObjectRead &read, uint64_t pos, uint8_t *out, size_t size)
{
    auto copy = [&read](uint64_t at, uint8_t *to, size_t n) {
        // Generated content takes priority over the data buffer; an object with neither holds no
        // bytes.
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
        m_bytesRead[read.handle] += size;
        const auto change = m_changesDuringDownload.find(read.handle);
        if (change != m_changesDuringDownload.end()) {
            PendingChange &c = change->second;
            // Bytes still to go out before the change; earlier chunks are counted in gone.
            const uint64_t before = c.afterBytes > c.gone ? c.afterBytes - c.gone : 0;
            // Worked case: afterBytes 100, chunks of 64. The first chunk fits before the switch,
            // so gone becomes 64 and it is old content. The second has 36 before the switch: 36
            // old bytes, then 28 new ones from offset 100 of the new data. Later chunks read only
            // the new data.
            if (before >= size) {
                c.gone += size;
            } else {
                copy(read.offset + pos, out, size_t(before));
                auto data = std::make_shared<const std::vector<uint8_t>>(std::move(c.data));
                // The object itself changes too, so later info and reads see the new bytes and
                // date.
                if (const auto it = m_objects.find(read.handle); it != m_objects.end()) {
                    it->second.data = data;
                    it->second.generatedSize = 0;
                    it->second.infoSize.reset();
                    it->second.modificationDate = c.modificationDate;
                }
                trace("object %u changes after %llu bytes of its data went out", read.handle,
                      static_cast<unsigned long long>(c.afterBytes));
                // One-shot: the script goes once applied.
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

// Runs one operation under m_mutex and builds its reply: a code, parameters, data, or an
// ObjectRead that fillRead fills as the transport streams it. A missing parameter reads as 0.
PtpIpPeer::Reply PtpIpPeer::execute(uint16_t code, const std::vector<uint32_t> &p)
{
    auto param = [&p](size_t i) { return i < p.size() ? p[i] : 0u; };
    std::lock_guard lock(m_mutex);
    // Counted before any check, so refused operations count too.
    ++m_operationCounts[code];
    Reply r;
    // Without a session, only GetDeviceInfo and OpenSession are answered.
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
    // Computed once for this call; the lock keeps it current until the reply is built.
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
        // Optional operations are listed only when the capabilities enable them; their handlers
        // check the same flags.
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
        // A second OpenSession gets the open session's ID back; ID 0 is refused.
        if (m_sessionOpen) {
            r.code = RcSessionAlreadyOpen;
            r.params = {m_sessionId};
        } else if (param(0) == 0) {
            r.code = RcInvalidParameter;
        } else {
            m_sessionOpen = true;
            m_sessionId = param(0);
            ++m_sessionsOpened;
            // Wakes waitForSession.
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
        // The real storage reports 128 GiB of capacity and 64 GiB free; the placeholder reports
        // zeros and no description.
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
        // The storage must be AllHandles or one now listed; a listed placeholder passes but yields
        // no handles.
        if (storage != AllHandles && std::find(storages.begin(), storages.end(), storage) == storages.end()) {
            r.code = RcInvalidStorageId;
            return r;
        }
        // A named parent must be a visible folder; 0 and AllHandles need no check.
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
                // Parent AllHandles lists top-level objects only; parent 0 applies no parent
                // filter and lists every object.
                if (parent == AllHandles && o.parent != 0)
                    continue;
                if (parent != 0 && parent != AllHandles && o.parent != parent)
                    continue;
                // Format 0 or AllHandles matches any.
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
        // Such an object's dataset ends after the sequence number, without filename, dates or
        // keywords.
        if (o->infoWithoutName)
            return r;
        w.string(o->name);
        w.string(o->captureDate);
        w.string(o->modificationDate);
        w.string(""); // keywords
        return r;
    }
    case OpGetObject:
    case OpGetPartialObject:
    case OpGetPartialObject64: {
        // Partial reads the capabilities do not offer are refused even though the code is known.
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
        // A scripted answer replaces the data phase, whatever code it holds.
        if (const auto refused = m_downloadResponses.find(o->handle); refused != m_downloadResponses.end()) {
            r.code = refused->second;
            return r;
        }
        if (const auto drop = m_downloadDrops.find(o->handle); drop != m_downloadDrops.end())
            r.dropAfter = drop->second;
        const uint64_t size = o->size();
        uint64_t offset = 0, length = size;
        if (code == OpGetPartialObject || code == OpGetPartialObject64) {
            // GetPartialObject: offset p1, length p2. GetPartialObject64: offset from p1 (low) and
            // p2 (high), length p3.
            offset = code == OpGetPartialObject ? param(1) : uint64_t(param(1)) | uint64_t(param(2)) << 32;
            const uint32_t wanted = code == OpGetPartialObject ? param(2) : param(3);
            // The standard allows this: a read that starts at the object's
            // end gets an empty data phase, and one that starts past it is
            // refused with Invalid Parameter.
            if (offset > size) {
                r.code = RcInvalidParameter;
                return r;
            }
            // Worked case: size 1000, offset 900 and 500 wanted give 100; offset 1000 gives 0;
            // offset 1001 was refused above.
            length = std::min<uint64_t>(wanted, size - offset);
        }
        ObjectRead read;
        read.handle = o->handle;
        read.offset = offset;
        read.announced = read.sent = length;
        if (const auto phase = m_dataPhases.find(o->handle); phase != m_dataPhases.end()) {
            // Whole-object lengths, seen through the window this read asks for.
            const uint64_t window = code == OpGetObject ? UINT64_MAX : (code == OpGetPartialObject ? param(2) : param(3));
            // Worked case: a whole-object announced length of 2000, offset 500 and 1000 wanted
            // give 1000; with 1200 it gives 700.
            auto clip = [&](uint64_t total) { return total > offset ? std::min(window, total - offset) : 0; };
            if (phase->second.first)
                read.announced = clip(*phase->second.first);
            read.sent = phase->second.second ? clip(*phase->second.second) : read.announced;
        }
        if (const auto over = m_overruns.find(o->handle); over != m_overruns.end() && code != OpGetObject) {
            read.announced += over->second;
            read.sent += over->second;
        }
        // A shared copy of the buffer: a read already running keeps it, apart from the switch
        // fillRead makes for a pending change.
        read.data = o->data;
        read.generatedSize = o->generatedSize;
        r.hasData = true;
        if (code != OpGetObject)
            r.params = {uint32_t(std::min<uint64_t>(read.sent, 0xFFFFFFFF))};
        r.read = std::move(read);
        return r;
    }
    // The thumbnail goes out whole; unlike object reads, the read's handle is not set here.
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
        // Five entries follow, each the handle, property code and type, then the value.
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
        // Recorded before any check, so refused and bulk requests show up in deleteRequests.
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
        // A script for the handle wins over one under AllHandles.
        auto scripted = m_deleteResponses.find(handle);
        if (scripted == m_deleteResponses.end())
            scripted = m_deleteResponses.find(AllHandles);
        if (scripted != m_deleteResponses.end() && scripted->second != ResponseOk) {
            r.code = scripted->second;
            return r;
        }
        if (m_keptOnDelete.count(handle))
            return r; // answered OK, kept all the same
        // No ObjectRemoved event for a delete the host asked for; the handle's scripts go with it.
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
    // recv never blocks; poll waits only after EAGAIN, on the socket and the wake pipe, so stop()
    // interrupts it. timeoutMs bounds each wait, not the whole read.
    while (len > 0) {
        if (wait) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
            const int n = ::poll(fds, 2, timeoutMs);
            if (n < 0 && errno == EINTR)
                continue;
            // A timeout, a poll error or a wake byte ends the read.
            if (n <= 0 || fds[1].revents)
                return false;
        }
        if (m_stopping)
            return false;
        const ssize_t got = ::recv(fd, p, len, MSG_DONTWAIT);
        wait = got < 0 && errno == EAGAIN;
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        // 0 means the other side closed the connection.
        if (got <= 0)
            return false;
        p += got;
        len -= size_t(got);
    }
    return true;
}

bool PtpIpPeer::writeVec(int fd, const void *a, size_t alen, const void *b, size_t blen) const
{
    // Sends a then b as one stream with sendmsg, so both can leave in one call.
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
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        wait = sent < 0 && errno == EAGAIN;
        if (sent < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (sent < 0)
            return false;
        // Advances past what went out, across the boundary. With alen 12, blen 100 and 50 sent, a
        // is done and b starts 38 bytes in, with 62 to go.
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
    // writeVec skips the empty second buffer.
    return writeVec(fd, buf, len, nullptr, 0);
}

PtpIpPeer::Reply PtpIpPeer::respond(uint16_t code, const std::vector<uint32_t> &params, bool &dropAfterAnswer)
{
    // Taken before execute, so the operation's own time counts toward pace's budget.
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock for pace to read during this operation without locking.
        m_paceRate = m_throttleRate;
        m_paceOperation = m_throttleOperation;
    }
    m_paceStart = started;
    m_paced = {};
    Reply reply = execute(code, params);
    std::lock_guard lock(m_mutex);
    // Scripts match on code and first parameter, 0 when there is none: answerLate(OpGetObject, 7,
    // ...) applies to a GetObject of handle 7 only.
    const std::pair<uint16_t, uint32_t> key{code, params.empty() ? 0u : params[0]};
    const auto late = m_lateAnswers.find(key);
    if (late != m_lateAnswers.end()) {
        reply.delay = late->second;
        m_lateAnswers.erase(late);
    }
    // Each of these scripts is used once and erased.
    dropAfterAnswer = m_dropsAfterAnswer.erase(key) > 0;
    if (const auto fault = m_faults.find(key); fault != m_faults.end()) {
        trace("operation 0x%04x gets fault %d", code, int(fault->second));
        switch (fault->second) {
        case Fault::ErrorAfterData:
            // The data execute built stays; only the final code becomes a general error.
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

void PtpIpPeer::sendEvent(uint16_t code, uint32_t param)
{
    if (m_transport == Transport::Usb)
        usbSendEvent(code, param);
    else
        ptpIpSendEvent(code, param);
}
