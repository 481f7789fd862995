#pragma once

// A PTP responder that serves an in-memory store as one PTP storage, so that
// tests drive libgphoto2's PTP driver the way a phone is driven: sessions,
// listings, downloads, thumbnails, deletes that the device may refuse, a
// locked phone that unlocks later, and files added and removed while a client
// is connected, announced by events.
//
// It speaks PTP/IP on 127.0.0.1 (libgphoto2's "ptpip:" port), or USB: the
// project's USB port driver for tests (tests/imagecapture/usbport), loaded
// through IOLIBS, carries libgphoto2's "usb:BUS,DEV" port calls to the peer
// over a Unix socket, and the peer answers as a USB still-image device (bulk
// containers, data of unknown length closed by a short packet, events on the
// interrupt endpoint, stalls). ZELK_TEST_TRANSPORT=usb picks USB for peers made
// without a transport. The store, the operations and the scripts are the same
// over both.
//
// The peer serves on its own thread; every public function may be called from
// the test's thread at any time. It speaks to one client at a time, as a phone
// does: over PTP/IP a new client replaces the old one; over USB a new one is
// refused while the old one holds the device, and the session the old one
// opened stays open for the next.
//
//   PtpIpPeer peer;
//   peer.addFile("DCIM/100APPLE", {.name = "IMG_0001.JPG", .data = bytes});
//   peer.start();
//   // libgphoto2: model peer.model(), port peer.portPath(); its folders
//   // are /store_00010001/DCIM/100APPLE. Set HOME to a temporary folder
//   // first, ignore SIGPIPE, and call guardStandardInput() after each exit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class PtpIpPeer
{
public:
    // Object format codes. PTP has no code for HEIF: the peer reports such
    // files as undefined, so a client has to go by the name's extension.
    static constexpr uint16_t FormatUndefined = 0x3000;
    static constexpr uint16_t FormatAssociation = 0x3001;
    static constexpr uint16_t FormatMov = 0x300D;
    static constexpr uint16_t FormatJpeg = 0x3801;
    static constexpr uint16_t FormatHeif = FormatUndefined;

    // Response codes a test may script.
    static constexpr uint16_t ResponseOk = 0x2001;
    static constexpr uint16_t ResponseGeneralError = 0x2002;
    static constexpr uint16_t ResponseObjectWriteProtected = 0x200D;
    static constexpr uint16_t ResponseAccessDenied = 0x200F;
    static constexpr uint16_t ResponseDeviceBusy = 0x2019;
    static constexpr uint16_t ResponseInvalidObjectHandle = 0x2009;
    static constexpr uint16_t ResponsePartialDeletion = 0x2012;
    static constexpr uint16_t ResponseInvalidParameter = 0x201D;

    // Operation codes, for operationCount().
    static constexpr uint16_t OpGetDeviceInfo = 0x1001;
    static constexpr uint16_t OpOpenSession = 0x1002;
    static constexpr uint16_t OpCloseSession = 0x1003;
    static constexpr uint16_t OpGetStorageIds = 0x1004;
    static constexpr uint16_t OpGetStorageInfo = 0x1005;
    static constexpr uint16_t OpGetNumObjects = 0x1006;
    static constexpr uint16_t OpGetObjectHandles = 0x1007;
    static constexpr uint16_t OpGetObjectInfo = 0x1008;
    static constexpr uint16_t OpGetObject = 0x1009;
    static constexpr uint16_t OpGetThumb = 0x100A;
    static constexpr uint16_t OpDeleteObject = 0x100B;
    static constexpr uint16_t OpGetPartialObject = 0x101B;
    static constexpr uint16_t OpGetObjectPropList = 0x9805;   // MTP
    static constexpr uint16_t OpGetPartialObject64 = 0x95C1; // Android's MTP extension

    // Vendor extension IDs the device info may tell: a phone in PTP mode
    // tells Microsoft's; libgphoto2 reads 0xFFFFFFFF as an MTP device.
    static constexpr uint32_t VendorMicrosoft = 0x00000006;
    static constexpr uint32_t VendorMtp = 0xFFFFFFFF;

    // The storage a phone shows while it is locked, and the real one.
    static constexpr uint32_t LockedStorageId = 0xFEEDFACE;
    static constexpr uint32_t StorageId = 0x00010001;

    struct Identity
    {
        std::string manufacturer = "Apple Inc.";
        std::string model = "iPhone";
        std::string deviceVersion = "17.5";
        std::string serialNumber = "00008110-000A1B2C3D4E5F6A";
    };

    struct File
    {
        std::string name;
        std::vector<uint8_t> data;
        // PTP date-time text, "YYYYMMDDThhmmss" with an optional "Z" or
        // offset; libgphoto2 reads it as local time whatever follows.
        std::string captureDate = "20240501T101500";
        // Unset: the capture date. Set to "", the object info carries none.
        std::optional<std::string> modificationDate;
        uint16_t format = 0;          // 0: from the name's extension
        std::vector<uint8_t> thumbnail; // empty: the object has no thumbnail
        // The size its object info tells instead of the data's (devices tell
        // 0xFFFFFFFF for files of 4 GB and more).
        std::optional<uint32_t> reportedSize;
        // Non-zero: the object holds this many bytes of generatedBytes()
        // instead of "data", made as they are sent, so that objects of more
        // than 4 GB cost no memory.
        uint64_t generatedSize = 0;
        uint32_t thumbWidth = 160;
        uint32_t thumbHeight = 120;
        uint32_t width = 0;
        uint32_t height = 0;
        // The object info ends before the name (and so tells no dates), as
        // some devices send it; the name still finds the object in handleOf().
        bool infoWithoutName = false;
    };

    enum class Transport { PtpIp, Usb };
    // "usb" in ZELK_TEST_TRANSPORT: USB; anything else: PTP/IP.
    static Transport transportFromEnvironment();

    explicit PtpIpPeer(Transport transport = transportFromEnvironment());
    ~PtpIpPeer(); // stops
    PtpIpPeer(const PtpIpPeer &) = delete;
    PtpIpPeer &operator=(const PtpIpPeer &) = delete;

    void setIdentity(const Identity &identity);

    // Listens on a free port of 127.0.0.1 and starts serving. False, with
    // errorString(), if the socket cannot be set up.
    bool start();
    // Closes every connection and joins the serving thread; a client that is
    // connected sees its connection end. Idempotent.
    void stop();
    std::string errorString() const;

    Transport transport() const { return m_transport; }
    // The camera model libgphoto2 drives the peer as: "PTP/IP Camera", or
    // its generic "USB PTP Class Camera".
    std::string model() const { return modelOf(m_transport); }
    static std::string modelOf(Transport transport);
    uint16_t port() const { return m_port; } // PTP/IP's TCP port
    // libgphoto2's port path. PTP/IP: the event channel's port is given
    // explicitly, since libgphoto2 otherwise connects it to 15740. USB:
    // "usb:001,DEV", a device number of its own for each peer.
    std::string portPath() const;

    // --- the store. Paths are relative to the storage root, '/'-separated:
    // "DCIM/100APPLE". Objects added or removed while a client has its event
    // channel open are announced by ObjectAdded / ObjectRemoved.

    // Creates each missing folder of the path; returns the last one's handle
    // (0 for the empty path, the root).
    uint32_t addFolder(const std::string &path);
    // Adds a file to the folder (created as needed); returns its handle.
    uint32_t addFile(const std::string &folder, File file);
    // Adds "count" small JPEG files named IMG_0001.JPG ... into folders of
    // "perFolder" files each (DCIM/100APPLE, DCIM/101APPLE, ...), quickly and
    // without events: for listings of thousands of files.
    void addManyFiles(int count, int perFolder = 1000, size_t fileSize = 2048);
    // Mirrors a folder on disk: sub-folders become folders, files become
    // files whose format follows the extension and whose date is the file's
    // modification time.
    void addFromDisk(const std::filesystem::path &dir, const std::string &under = {});
    // Removes an object (a folder with its content). False if unknown.
    bool removeObject(uint32_t handle);

    uint32_t handleOf(const std::string &path) const; // 0 if there is none
    bool hasObject(uint32_t handle) const;
    size_t objectCount() const;

    // --- scripting

    // The answer to a DeleteObject of this object; anything but ResponseOk
    // refuses the delete and keeps the object. 0xFFFFFFFF scripts every object
    // that has no answer of its own.
    void setDeleteResponse(uint32_t handle, uint16_t response);

    // Downloads (GetObject, GetPartialObject) of this object are refused with
    // the response, before any data.
    void setDownloadResponse(uint32_t handle, uint16_t response);
    // A download of this object stops after "bytes" bytes of its data and the
    // connection ends, as when the cable is pulled.
    void dropConnectionDuringDownload(uint32_t handle, size_t bytes);

    // The next time this operation is asked about this object, the peer
    // holds its answer back for "delay" and only then sends it, whole, as a
    // device that is slow to answer does. Once per call.
    void answerLate(uint16_t operation, uint32_t handle, std::chrono::milliseconds delay);
    // The next time this operation is asked about this object, the peer
    // answers it whole and then ends the connection, as a cable pulled
    // between two requests: the client's next request goes out on a
    // connection that is gone. Once per call.
    void dropConnectionAfterAnswering(uint16_t operation, uint32_t handle);
    // A DeleteObject of this object is answered OK, but the object stays.
    void keepOnDelete(uint32_t handle);

    enum class Fault {
        // The data phase goes out whole, then the response is General Error.
        ErrorAfterData,
        // A data container (PTP/IP: an empty data phase) where the response
        // belongs.
        DataInsteadOfResponse,
        // USB: the bulk-in endpoint stalls where the answer would begin, until
        // the host clears the halt; then the answer follows. PTP/IP has no
        // such thing: the answer goes out as usual.
        Stall,
    };
    // The next time this operation is asked about this object, the answer
    // has the fault. Once per call.
    void injectFault(uint16_t operation, uint32_t handle, Fault fault);

    // The storage goes away, announced by StoreRemoved: its objects are kept
    // but nothing shows them until restoreStorage().
    void removeStorage();
    // The storage comes back, announced by StoreAdded: under storageId (unset:
    // the ID it had). With renumber, every object gets a new handle, never one
    // used before, handed out in an order that differs from the old one, so
    // that an old handle names nothing. Returns each old handle's new one.
    std::map<uint32_t, uint32_t> restoreStorage(std::optional<uint32_t> storageId = {}, bool renumber = false);
    uint32_t storageId() const;
    // Renames an object quietly (no event), as a device may.
    void renameObject(uint32_t handle, const std::string &name);
    // Replaces an object's bytes, quietly. Its object info (size, and the
    // modification date if given) follows, unless keepInfo: then the info
    // keeps telling the old size and dates.
    void changeObject(uint32_t handle, std::vector<uint8_t> data,
                      std::optional<std::string> modificationDate = {}, bool keepInfo = false);
    // While the object is read (GetObject, GetPartialObject), once afterBytes
    // of its data have gone out in all, its bytes become "data" and its info
    // (size, modification date) changes with them: the rest of that read and
    // every later read see the new bytes. Once per call.
    void changeDuringDownload(uint32_t handle, uint64_t afterBytes, std::vector<uint8_t> data,
                              std::string modificationDate);
    // Data phases of GetObject and GetPartialObject for this object: the
    // container announces announcedLength bytes (unset: the true length) and
    // the peer sends sentLength bytes of the object's data (unset: the
    // announced length), padded with pattern bytes past the object's end; so
    // the two may disagree with each other and with the listed size. For
    // partial reads both count from the object's start.
    void setDataPhase(uint32_t handle, std::optional<uint64_t> announcedLength,
                      std::optional<uint64_t> sentLength);
    // Partial reads of this object answer with "extra" bytes more than were
    // asked for, announced as such: what no device may do.
    void sendMoreThanAsked(uint32_t handle, uint32_t extra);

    // What the device offers besides plain PTP: partial reads (GetPartialObject,
    // on by default), MTP object property lists with a 64-bit object size,
    // Android's 64-bit partial reads, and the vendor extension ID it tells.
    // Set before the client connects.
    struct Capabilities
    {
        bool partialObject = true;
        bool objectPropList = false;
        bool partialObject64 = false;
        uint32_t vendorExtension = VendorMicrosoft;
    };
    void setCapabilities(const Capabilities &capabilities);

    // A locked phone: only the placeholder storage (empty), or no storage at
    // all, until unlock(). Set before the client connects.
    void setLocked(bool locked, bool showPlaceholderStorage = true);

    // A device's pace, for benchmarks at a phone's USB rate: every operation
    // takes at least perOperation, and data goes out no faster than
    // bytesPerSecond (0: as fast as the socket takes it).
    void setThrottle(double bytesPerSecond, std::chrono::microseconds perOperation);
    // Replaces the placeholder by the real storage and announces it with
    // StoreAdded.
    void unlock();

    // While held, a new client is turned away at its first packet, as a
    // device that another program has open.
    void setHeld(bool held);
    // As a USB device whose interface a client has claimed: while one
    // client's connection is open, a new client is turned away; the device
    // is free again once that client hangs up, even while an answer to it is
    // held back. Off: a new client replaces the old one.
    void setExclusive(bool exclusive);

    // --- observation

    int operationCount(uint16_t operation) const;
    // Every operation received, whatever its code.
    int operationCount() const;
    // How many bytes of this object's data the device has put into data
    // phases so far, over every read of it; without a handle, of every object.
    uint64_t bytesRead(uint32_t handle) const;
    uint64_t bytesRead() const;
    // Every DeleteObject received, in order: the handle it asked for.
    std::vector<uint32_t> deleteRequests() const;
    // USB: how often the host cleared a stalled endpoint.
    int haltsCleared() const { return m_usbHaltsCleared; }
    // USB: how often the host read the interrupt pipe, where events come.
    int eventReads() const { return m_usbEventReads; }
    int sessionsOpened() const;
    bool sessionOpen() const;
    // Waits (bounded) until a client has opened a session and its event channel.
    bool waitForSession(std::chrono::milliseconds timeout) const;
    // Time the peer spent building replies and writing them, for benchmarks
    // that must show that the peer is not what they measure.
    std::chrono::nanoseconds busyTime() const;

    // libgphoto2 2.5.30 closes descriptor 0, which it never opened, when a
    // PTP/IP camera exits and again when it is freed: whatever the process
    // opened at 0 meanwhile is closed under it. Call this after each PTP/IP
    // camera is gone: it reopens /dev/null at 0, so the stray closes hit that.
    static void guardStandardInput();

    // Deterministic test content: "size" bytes that differ per seed.
    static std::vector<uint8_t> patternBytes(size_t size, uint32_t seed);
    // A file named "name" of "size" pattern bytes, without a thumbnail.
    static File patternFile(std::string name, size_t size, uint32_t seed);
    // The bytes of a generated object at "offset": every MiB differs from the
    // others, so a copy cut, shifted or spliced anywhere shows.
    static void generatedBytes(uint64_t offset, uint8_t *out, size_t size);

private:
    struct Object
    {
        uint32_t handle = 0;
        uint32_t parent = 0; // 0: the storage root
        bool folder = false;
        std::string name;
        std::shared_ptr<const std::vector<uint8_t>> data;
        std::shared_ptr<const std::vector<uint8_t>> thumbnail;
        std::string captureDate;
        std::string modificationDate;
        std::optional<uint32_t> reportedSize;
        // The size the info tells while it lags behind a change of the bytes.
        std::optional<uint64_t> infoSize;
        uint64_t generatedSize = 0;
        uint16_t format = FormatUndefined;
        uint64_t size() const { return generatedSize ? generatedSize : data ? data->size() : 0; }
        uint64_t listedSize() const { return infoSize ? *infoSize : size(); }
        uint32_t thumbWidth = 0, thumbHeight = 0, width = 0, height = 0;
        bool infoWithoutName = false;
    };

    // A data phase of an object's (or a thumbnail's) bytes, made as it is
    // sent: large payloads are not copied, and generated ones cost no memory.
    struct ObjectRead
    {
        uint32_t handle = 0; // 0: a thumbnail, which nothing changes midway
        uint64_t offset = 0; // in the object, of the data phase's first byte
        uint64_t announced = 0;
        uint64_t sent = 0;
        // The bytes as they were when the read began; a change during the
        // read replaces them.
        std::shared_ptr<const std::vector<uint8_t>> data;
        uint64_t generatedSize = 0;
    };

    struct Reply
    {
        uint16_t code = ResponseOk;
        std::vector<uint32_t> params;
        bool hasData = false;
        std::vector<uint8_t> data; // unless "read" is set
        std::optional<ObjectRead> read;
        std::optional<size_t> dropAfter; // bytes of data before the connection ends
        std::chrono::milliseconds delay{0}; // held back this long before it is sent
        bool dataInsteadOfResponse = false;
        bool stall = false;
    };

    void run();
    // The answer to a command, with the scripts that apply to it.
    Reply respond(uint16_t code, const std::vector<uint32_t> &params, bool &dropAfterAnswer);
    bool startPtpIp();
    void runPtpIp();
    void ptpIpSendEvent(uint16_t code, uint32_t param);
    bool startUsb();
    void runUsb();
    void usbSendEvent(uint16_t code, uint32_t param);
    void usbAccept();
    bool usbServeRequest();
    void usbHandleCommand(uint16_t code, uint32_t transactionId, const std::vector<uint32_t> &params);
    void usbAnswerPending();
    bool usbAnswer(int32_t result, uint32_t flags, const uint8_t *data, size_t size);
    void usbCloseClient(bool deviceGone);
    void acceptClient();
    bool serveCommand();
    void closeClient();
    void readEventChannel();
    Reply execute(uint16_t code, const std::vector<uint32_t> &p);
    bool sendReply(uint32_t transactionId, Reply reply);
    void sendEvent(uint16_t code, uint32_t param);

    // Under m_mutex:
    uint32_t addFolderLocked(const std::string &path, std::vector<uint32_t> *created);
    uint32_t childNamed(uint32_t parent, const std::string &name) const;
    bool visibleLocked(const Object &o) const;
    std::vector<uint32_t> visibleStoragesLocked() const;
    void collectSubtree(uint32_t handle, std::vector<uint32_t> &out) const;
    void forgetScriptsLocked(uint32_t handle);
    Reply deleteEveryObjectLocked(uint16_t format);

    // Serving thread: the bytes of a read at "pos" (from the data phase's
    // start), applying a change scripted to happen during the download.
    void fillRead(ObjectRead &read, uint64_t pos, uint8_t *out, size_t size);

    bool readFully(int fd, void *buf, size_t len, int timeoutMs) const;
    bool writeFully(int fd, const void *buf, size_t len) const;
    bool writeVec(int fd, const void *a, size_t alen, const void *b, size_t blen) const;
    // Serving thread: waits until "sent" bytes of the current reply are due.
    void pace(size_t sent);

    mutable std::mutex m_mutex; // the store, scripting, counters, session state
    mutable std::condition_variable m_sessionChanged;
    std::map<uint32_t, Object> m_objects;
    std::map<uint32_t, uint16_t> m_deleteResponses;
    std::map<uint32_t, uint16_t> m_downloadResponses;
    std::map<uint32_t, size_t> m_downloadDrops;
    std::map<std::pair<uint16_t, uint32_t>, std::chrono::milliseconds> m_lateAnswers;
    std::set<std::pair<uint16_t, uint32_t>> m_dropsAfterAnswer;
    // An answer held back (serving thread only): the peer reads no further
    // request from that client meanwhile, but takes new clients.
    struct LateReply
    {
        std::chrono::steady_clock::time_point due;
        uint32_t transactionId = 0;
        Reply reply;
    };
    std::optional<LateReply> m_late;
    std::map<uint32_t, bool> m_keptOnDelete;
    struct PendingChange
    {
        uint64_t afterBytes = 0;
        uint64_t gone = 0;
        std::vector<uint8_t> data;
        std::string modificationDate;
    };
    std::map<uint32_t, PendingChange> m_changesDuringDownload;
    std::map<std::pair<uint16_t, uint32_t>, Fault> m_faults;
    std::map<uint32_t, std::pair<std::optional<uint64_t>, std::optional<uint64_t>>> m_dataPhases;
    std::map<uint32_t, uint64_t> m_bytesRead;
    std::map<uint32_t, uint32_t> m_overruns;
    std::vector<uint32_t> m_deleteRequests;
    uint32_t m_storageId = StorageId;
    bool m_storageRemoved = false;
    Capabilities m_capabilities;
    std::map<uint16_t, int> m_operationCounts;
    Identity m_identity;
    uint32_t m_nextHandle = 1;
    bool m_locked = false;
    bool m_placeholderStorage = true;
    bool m_held = false;
    bool m_exclusive = false;
    bool m_sessionOpen = false;
    bool m_eventChannelOpen = false;
    uint32_t m_sessionId = 0;
    int m_sessionsOpened = 0;
    std::chrono::nanoseconds m_busy{0};
    double m_throttleRate = 0;
    std::chrono::microseconds m_throttleOperation{0};
    // Serving thread only: the current reply's pace and the time it waited.
    double m_paceRate = 0;
    std::chrono::steady_clock::time_point m_paceStart;
    std::chrono::nanoseconds m_paceOperation{0};
    std::chrono::nanoseconds m_paced{0};
    std::string m_error;

    // The event channel is written by the test's thread (announcements) and
    // owned by the serving thread; m_eventMutex orders both.
    mutable std::mutex m_eventMutex;
    int m_eventFd = -1;

    int m_listenFd = -1;
    int m_commandFd = -1; // serving thread only
    int m_wakePipe[2] = {-1, -1};
    uint32_t m_connectionNumber = 0;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;

    const Transport m_transport;
    // USB (serving thread only, but for the events and the client flag).
    struct UsbTransfer
    {
        std::vector<uint8_t> head; // the container's header, and small payloads
        std::optional<ObjectRead> read; // then this read's bytes
        uint64_t total = 0;
        uint64_t pos = 0;
        std::chrono::steady_clock::time_point due;
        std::optional<uint64_t> dropAt; // the device goes away after this many bytes
        bool dropAfter = false;         // ... or once the transfer went out
        bool stall = false;
        // The device's pace: data bytes are due no sooner than this allows.
        std::chrono::steady_clock::time_point paceStart;
        double paceRate = 0;
    };
    struct UsbPending
    {
        uint8_t op = 0;
        uint32_t max = 0;
        std::chrono::steady_clock::time_point deadline;
        std::chrono::steady_clock::time_point asked;
        // When the bytes of this read have crossed the bus (paced reads).
        std::optional<std::chrono::steady_clock::time_point> crossed;
    };
    unsigned m_usbDevice = 0;
    std::string m_usbSocketPath;
    int m_usbListenFd = -1;
    int m_usbFd = -1;
    std::vector<uint8_t> m_usbOut;
    std::vector<UsbTransfer> m_usbIn;
    std::optional<UsbPending> m_usbPending;
    std::chrono::steady_clock::time_point m_usbBusFree; // the last paced bytes crossed the bus
    bool m_usbHalted = false;
    std::atomic<bool> m_usbClaimed{false};
    std::atomic<int> m_usbHaltsCleared{0};
    std::atomic<int> m_usbEventReads{0};
    std::vector<std::vector<uint8_t>> m_usbEvents; // under m_eventMutex
    int m_kickPipe[2] = {-1, -1};
};
