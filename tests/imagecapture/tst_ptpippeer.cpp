// The PTP/IP peer, driven through libgphoto2's own PTP driver: what the
// gphoto backend's tests rely on when they use the peer as a phone.

#include "gphoto_fixture.h"
#include "ptpip_fixture.h"

#include "imagecapture/gphoto/GPhotoLibrary.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <gphoto2/gphoto2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// Folder that libgphoto2 shows for the peer's default storage. The tests build device paths by
// putting it in front, as Store + "/DCIM/100APPLE", and compare them with the folder strings that
// libgphoto2 returns.
const QString Store = QStringLiteral("/store_00010001");

// Copies a byte vector into a QByteArray of the same length, so that bytes from the peer's pattern
// generator can be compared with what libgphoto2 hands back.
QByteArray toBytes(const std::vector<uint8_t> &v)
{
    return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size()));
}

// The reverse of toBytes. Each char becomes one uint8_t, so bytes above 0x7F keep their value
// instead of turning negative.
std::vector<uint8_t> fromBytes(const QByteArray &b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

// A bare PTP/IP initiator: the peer's answers as they go over the wire,
// lengths and all, where libgphoto2 would hide or judge them.
class RawClient
{
public:
    // Everything one transaction brought back. transact() gathers it from all the packets that
    // arrive up to and including the response.
    struct Answer
    {
        // Response code. It stays 0 when sending fails or the connection ends before any response
        // arrives.
        uint16_t code = 0;
        // The response's parameters in the order sent. For a partial read the peer puts the count
        // of bytes it sent here, as dataPhaseLengths checks.
        std::vector<uint32_t> params;
        // Set once a start-data packet arrives. This tells an empty data phase apart from no data
        // phase at all, which is how partialReadAtAndPastTheEnd tells an offset at the end from
        // one past it.
        bool hadData = false;
        // The 64-bit length the start-data packet announced. It can differ from data.size() when
        // the peer is scripted to send fewer or more bytes than it announces.
        uint64_t announced = 0;
        // The data bytes of every data packet, joined in the order they arrived.
        std::vector<uint8_t> data;
    };

    // The few fields objectInfo() picks out of the object-info dataset. The other fields are
    // skipped by offset and never parsed.
    struct ObjectInfo
    {
        uint32_t storage = 0;
        uint32_t size = 0;
        uint32_t parent = 0;
        std::u16string name;
        std::string captureDate;
        std::string modificationDate;
    };

    // Closes each of the two sockets that open() managed to connect. A value of -1 marks a socket
    // that was never opened, so a failed open() is cleaned up here too.
    ~RawClient()
    {
        for (int fd : {m_command, m_event})
            if (fd >= 0)
                ::close(fd);
    }

    // Connects both channels and opens a session.
    bool open(uint16_t port)
    {
        // The command channel comes first because the event channel's opening packet must carry a
        // value taken from the command channel's answer.
        m_command = connectTo(port);
        if (m_command < 0)
            return false;
        // The opening payload is 16 bytes of 0x11, then "raw" as little-endian UTF-16 units, a
        // zero unit and one 32-bit value: 16 + 6 + 2 + 4 = 28 bytes.
        std::vector<uint8_t> init(16, 0x11); // GUID
        for (char c : std::string("raw"))
            put16(init, uint16_t(c));
        put16(init, 0);
        put32(init, 0x00010000);
        uint32_t type = 0;
        std::vector<uint8_t> payload;
        // The answer must be of type 2 and hold at least four bytes, because its first 32-bit
        // value is echoed on the event channel. Any failure here returns false and leaves the
        // socket to the destructor.
        if (!sendPacket(m_command, 1, init) || !readPacket(m_command, type, payload) || type != 2 || payload.size() < 4)
            return false;
        m_event = connectTo(port);
        std::vector<uint8_t> event;
        // The value from the command channel's answer is the whole payload of the event channel's
        // opening packet.
        put32(event, get32(payload.data()));
        // m_event is tested after connectTo, so a failed connect, which gives -1, stops open()
        // before anything is sent on it.
        if (m_event < 0 || !sendPacket(m_event, 3, event) || !readPacket(m_event, type, payload) || type != 4)
            return false;
        // The last step is a transaction with the single parameter 1, and open() is true only if
        // the peer answers it with ResponseOk. This takes transaction ID 1, so every later request
        // counts up from 2.
        return transact(0x1002, {1}).code == PtpIpPeer::ResponseOk;
    }

    // Sends one operation request on the command channel, then reads packets until a response.
    // Start-data and data packets fill the Answer, and packets of any other type are read and
    // dropped. A failed send or read returns what was gathered so far, with code still 0.
    Answer transact(uint16_t operation, const std::vector<uint32_t> &params)
    {
        Answer answer;
        std::vector<uint8_t> request;
        put32(request, 1); // expects data, if any
        put16(request, operation);
        // The ID is pre-incremented, so IDs run 1, 2, 3 over the client's whole life and never
        // repeat within a session.
        put32(request, ++m_transaction);
        for (uint32_t p : params)
            put32(request, p);
        if (!sendPacket(m_command, 6, request))
            return answer;
        for (;;) {
            uint32_t type = 0;
            std::vector<uint8_t> payload;
            if (!readPacket(m_command, type, payload))
                return answer;
            // The announced length is split in two: the low 32 bits at payload offset 4 and the
            // high 32 bits at offset 8. For example, 0x00000BB8 and 0 give 3000.
            if (type == 9 && payload.size() >= 12) { // start data
                answer.hadData = true;
                answer.announced = uint64_t(get32(payload.data() + 4)) | uint64_t(get32(payload.data() + 8)) << 32;
            } else if ((type == 10 || type == 12) && payload.size() >= 4) {
                // Packets of type 10 and of type 12 both carry data after their first four payload
                // bytes. Each packet's data is appended, so a file sent over several packets
                // arrives joined in order.
                answer.data.insert(answer.data.end(), payload.begin() + 4, payload.end());
            } else if (type == 7 && payload.size() >= 6) { // response
                // The code is payload bytes 0–1, little-endian. Parameters start at byte 6 in
                // 4-byte steps, so a 10-byte payload yields exactly one parameter and a 6-byte
                // payload yields none.
                answer.code = uint16_t(payload[0] | payload[1] << 8);
                for (size_t at = 6; at + 4 <= payload.size(); at += 4)
                    answer.params.push_back(get32(payload.data() + at));
                return answer;
            }
        }
    }

    // Asks for an object's info by handle. It returns nullopt unless the answer is ResponseOk with
    // at least 53 bytes, which reaches the first string's count byte at offset 52.
    std::optional<ObjectInfo> objectInfo(uint32_t handle)
    {
        const Answer a = transact(0x1008, {handle});
        if (a.code != PtpIpPeer::ResponseOk || a.data.size() < 53)
            return std::nullopt;
        const uint8_t *d = a.data.data();
        ObjectInfo info;
        // Fixed offsets in the dataset: storage at bytes 0–3, size at 8–11 and parent at 38–41.
        // The size is a 32-bit field, so it is compared against 32-bit values in the tests.
        info.storage = get32(d);
        info.size = get32(d + 8);
        info.parent = get32(d + 38);
        size_t at = 52;
        // Reads one string at `at` and moves `at` past it. It takes a count byte, then up to that
        // many little-endian UTF-16 units, stopping early if the data ends. A final zero unit is
        // dropped, so count 3 with units 'a', 'b', 0 gives "ab". The three calls below read name,
        // capture date and modification date, in that order.
        auto string = [&]() {
            std::u16string units;
            const size_t count = at < a.data.size() ? d[at++] : 0;
            for (size_t i = 0; i < count && at + 2 <= a.data.size(); ++i, at += 2)
                units.push_back(char16_t(d[at] | d[at + 1] << 8));
            if (!units.empty() && units.back() == 0)
                units.pop_back();
            return units;
        };
        info.name = string();
        // Dates arrive as UTF-16 and are turned into UTF-8 std::string through QString, for
        // example "20240501T101500", so they compare directly with the peer's date strings.
        const auto narrow = [](const std::u16string &u) { return QString::fromStdU16String(u).toStdString(); };
        info.captureDate = narrow(string());
        info.modificationDate = narrow(string());
        return info;
    }

    // The next event on the event channel: its code and first parameter.
    std::optional<std::pair<uint16_t, uint32_t>> event()
    {
        // Blocks for up to ten seconds waiting for each piece of the packet. A packet that is not
        // of type 8, or is under 10 bytes, gives nullopt instead of an event.
        uint32_t type = 0;
        std::vector<uint8_t> payload;
        if (!readPacket(m_event, type, payload) || type != 8 || payload.size() < 10)
            return std::nullopt;
        // The event code is payload bytes 0–1 and the first parameter is bytes 6–9. For storage
        // events this parameter is the storage ID, as storageGoesAwayAndComesBack compares.
        return std::pair{uint16_t(payload[0] | payload[1] << 8), get32(payload.data() + 6)};
    }

    // Skips the leading 32-bit value of the data phase and reads the rest as storage IDs. A failed
    // transaction or an empty data phase gives an empty list, which is what the peer returns while
    // its storage is removed.
    std::vector<uint32_t> storages()
    {
        const Answer a = transact(0x1004, {});
        std::vector<uint32_t> out;
        for (size_t at = 4; at + 4 <= a.data.size(); at += 4)
            out.push_back(get32(a.data.data() + at));
        return out;
    }

    // Lists the handles under a parent in a storage. The tests pass 0xFFFFFFFF with parent 0 to
    // get every object (six for three files in two folders under DCIM). They pass 0xFFFFFFFF with
    // a folder's handle to get that folder's children in the order they were added.
    std::vector<uint32_t> handles(uint32_t storage, uint32_t parent)
    {
        const Answer a = transact(0x1007, {storage, 0, parent});
        std::vector<uint32_t> out;
        for (size_t at = 4; at + 4 <= a.data.size(); at += 4)
            out.push_back(get32(a.data.data() + at));
        return out;
    }

private:
    // Little-endian writers. put16 turns 0x1234 into 34 12, and put32 writes its low half then its
    // high half, so 0x00010000 becomes 00 00 01 00.
    static void put16(std::vector<uint8_t> &out, uint16_t v)
    {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    }
    static void put32(std::vector<uint8_t> &out, uint32_t v)
    {
        put16(out, uint16_t(v));
        put16(out, uint16_t(v >> 16));
    }
    // Reads four bytes at p as little-endian. The caller must make sure four bytes exist; every
    // caller checks the size first.
    static uint32_t get32(const uint8_t *p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }

    // Opens a TCP connection to loopback on the peer's port. Any failure returns -1 and closes a
    // socket that was created, so nothing leaks.
    static int connectTo(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Puts an 8-byte header in front of the payload: the total length including the header, then
    // the packet type. A 4-byte payload gives length 12. MSG_NOSIGNAL makes a send to a closed
    // peer fail instead of raising SIGPIPE, and a short send counts as failure.
    static bool sendPacket(int fd, uint32_t type, const std::vector<uint8_t> &payload)
    {
        std::vector<uint8_t> packet;
        put32(packet, uint32_t(8 + payload.size()));
        put32(packet, type);
        packet.insert(packet.end(), payload.begin(), payload.end());
        return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == ssize_t(packet.size());
    }
    // Loops because recv may return fewer bytes than asked. Each wait for more data is limited to
    // ten seconds. A timeout, a poll or recv error, or an orderly close (recv returning 0) each
    // return false.
    static bool readFully(int fd, uint8_t *p, size_t n)
    {
        while (n > 0) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 10000) <= 0)
                return false;
            const ssize_t got = ::recv(fd, p, n, 0);
            if (got <= 0)
                return false;
            p += got;
            n -= size_t(got);
        }
        return true;
    }
    // Reads the header, then exactly length − 8 payload bytes. A length under 8 is rejected,
    // because length − 8 would wrap around to a huge unsigned size.
    static bool readPacket(int fd, uint32_t &type, std::vector<uint8_t> &payload)
    {
        uint8_t header[8];
        if (!readFully(fd, header, 8))
            return false;
        const uint32_t length = get32(header);
        type = get32(header + 4);
        if (length < 8)
            return false;
        payload.resize(length - 8);
        return readFully(fd, payload.data(), payload.size());
    }

    // Command and event sockets, -1 until connected.
    int m_command = -1;
    int m_event = -1;
    // The last transaction ID used; 0 before the first request.
    uint32_t m_transaction = 0;
};

// One libgphoto2 event as waitForEvent hands it out. folder and name are set for file and folder
// events, text is set for unknown events, and everything else stays empty.
struct GpEvent
{
    CameraEventType type = GP_EVENT_UNKNOWN;
    QString folder;
    QString name;
    QString text;
};

// A libgphoto2 camera on the peer's port, opened as the peer's model.
class GpCamera
{
public:
    // Each GpCamera owns its own context and camera, built from the lists the test loaded once. A
    // model or port that the lookup does not find skips the matching setter, so the camera keeps
    // whatever libgphoto2 gave it on creation.
    GpCamera(CameraAbilitiesList *abilities, GPPortInfoList *ports, const PtpIpPeer &peer)
    {
        m_context = gp_context_new();
        gp_camera_new(&m_camera);
        CameraAbilities a;
        const std::string portPath = peer.portPath();
        const int model = gp_abilities_list_lookup_model(abilities, peer.model().c_str());
        if (model >= 0 && gp_abilities_list_get_abilities(abilities, model, &a) == GP_OK)
            gp_camera_set_abilities(m_camera, a);
        GPPortInfo info;
        const int port = gp_port_info_list_lookup_path(ports, portPath.c_str());
        if (port >= 0 && gp_port_info_list_get_info(ports, port, &info) == GP_OK)
            gp_camera_set_port_info(m_camera, info);
    }
    // Exits first, which ends the device session, then releases the camera and its context. After
    // this a new GpCamera on the same peer starts a new session.
    ~GpCamera()
    {
        gp_camera_exit(m_camera, m_context);
        gp_camera_unref(m_camera);
        gp_context_unref(m_context);
        PtpIpPeer::guardStandardInput();
    }
    // Copying is forbidden because two copies would both exit and unref the same camera and
    // context.
    GpCamera(const GpCamera &) = delete;
    GpCamera &operator=(const GpCamera &) = delete;

    // Returns libgphoto2's raw result. openCamera treats anything below GP_OK as failure, and
    // secondHostWaitsForTheFirst checks the exact value.
    int init() { return gp_camera_init(m_camera, m_context); }

    QStringList folders(const QString &folder, int *result = nullptr)
    {
        return names(folder, result, gp_camera_folder_list_folders);
    }
    QStringList files(const QString &folder, int *result = nullptr)
    {
        return names(folder, result, gp_camera_folder_list_files);
    }

    // Downloads one kind of file (normal data or preview) into out. out changes only when
    // gp_camera_file_get succeeds, and the CameraFile is released on every path.
    int get(const QString &folder, const QString &name, CameraFileType type, QByteArray *out)
    {
        CameraFile *file = nullptr;
        gp_file_new(&file);
        int r = gp_camera_file_get(m_camera, folder.toUtf8().constData(), name.toUtf8().constData(), type, file,
                                   m_context);
        if (r >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            r = gp_file_get_data_and_size(file, &data, &size);
            *out = QByteArray(data, qsizetype(size));
        }
        gp_file_unref(file);
        return r;
    }

    // Fills info through libgphoto2, which may answer from what it has cached of the folder;
    // forgetListings clears that cache.
    int info(const QString &folder, const QString &name, CameraFileInfo *info)
    {
        return gp_camera_file_get_info(m_camera, folder.toUtf8().constData(), name.toUtf8().constData(), info,
                                       m_context);
    }

    // Forgets what libgphoto2 cached of the device's folders, so that the next
    // listing asks the device.
    void forgetListings() { gp_filesystem_reset(m_camera->fs); }

    // Returns libgphoto2's result. A device's refusal need not show here, as
    // deleteRefusedKeepsTheFile shows, so callers check the peer instead.
    int remove(const QString &folder, const QString &name)
    {
        return gp_camera_file_delete(m_camera, folder.toUtf8().constData(), name.toUtf8().constData(), m_context);
    }

    // Reads libgphoto2's events until one of the wanted type (whose text has
    // "needle", if given) comes, for at most ten seconds.
    std::optional<GpEvent> waitForEvent(CameraEventType wanted, const QString &needle = {})
    {
        // Each wait lasts at most 200 ms, so many events fit in the ten-second budget. An error
        // from libgphoto2 ends the search at once with nullopt.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            CameraEventType type = GP_EVENT_UNKNOWN;
            void *data = nullptr;
            if (gp_camera_wait_for_event(m_camera, 200, &type, &data, m_context) < GP_OK)
                return std::nullopt;
            GpEvent event;
            event.type = type;
            // Only these event types carry a CameraFilePath, and only unknown events carry text.
            // So for any other type text stays empty, and a non-empty needle can match only
            // unknown events.
            if (data && (type == GP_EVENT_FILE_ADDED || type == GP_EVENT_FOLDER_ADDED || type == GP_EVENT_FILE_CHANGED)) {
                const auto *path = static_cast<CameraFilePath *>(data);
                event.folder = QString::fromUtf8(path->folder);
                event.name = QString::fromUtf8(path->name);
            } else if (data && type == GP_EVENT_UNKNOWN) {
                event.text = QString::fromUtf8(static_cast<char *>(data));
            }
            // Every event's data is freed, whether or not it is the wanted one; std::free of a
            // null pointer does nothing.
            std::free(data);
            // An empty needle is contained in any string, so with the default the first event of
            // the wanted type is returned.
            if (type == wanted && event.text.contains(needle))
                return event;
        }
        return std::nullopt;
    }

private:
    using Lister = int (*)(Camera *, const char *, CameraList *, GPContext *);
    // Lists through the given libgphoto2 call. Names are read only when the call succeeded, and
    // they are sorted, so comparisons do not depend on the device's order. If result is given, it
    // receives the raw return value even on failure.
    QStringList names(const QString &folder, int *result, Lister lister)
    {
        CameraList *list = nullptr;
        gp_list_new(&list);
        const int r = lister(m_camera, folder.toUtf8().constData(), list, m_context);
        if (result)
            *result = r;
        QStringList out;
        for (int i = 0; r >= GP_OK && i < gp_list_count(list); ++i) {
            const char *name = nullptr;
            gp_list_get_name(list, i, &name);
            out << QString::fromUtf8(name);
        }
        gp_list_free(list);
        out.sort();
        return out;
    }

    Camera *m_camera = nullptr;
    GPContext *m_context = nullptr;
};

} // namespace

// Qt Test runs these slots in the order declared. initTestCase loads libgphoto2's camera and port
// lists once, and each case builds its own peer and cameras from them.
class TestPtpIpPeer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void listsFoldersAndFilesAcrossFolders();
    void servesAFolderFromDisk();
    void downloads_data();
    void downloads();
    void hexDumpsOnlyWhileADataTapListens();
    void throttledPeerKeepsItsPace();
    void downloadFailures_data();
    void downloadFailures();
    void deleteRefusedKeepsTheFile_data();
    void deleteRefusedKeepsTheFile();
    void deleteAcceptedRemovesOnlyThatFile();
    void lockedPhoneUnlocks_data();
    void lockedPhoneUnlocks();
    void announcesAddedAndRemovedFiles();
    void deleteEveryObject_data();
    void deleteEveryObject();
    void deleteOfAMissingNameEmptiesTheDevice_data();
    void deleteOfAMissingNameEmptiesTheDevice();
    void storageGoesAwayAndComesBack_data();
    void storageGoesAwayAndComesBack();
    void objectInfoTellsCurrentFacts_data();
    void objectInfoTellsCurrentFacts();
    void objectChangesDuringDownload_data();
    void objectChangesDuringDownload();
    void dataPhaseLengths_data();
    void dataPhaseLengths();
    void partialReadAtAndPastTheEnd();
    void namesAsTheDeviceTellsThem();
    void downloadsAtPacketEdges_data();
    void downloadsAtPacketEdges();
    void faults_data();
    void faults();
    void changesReachTheHost_data();
    void changesReachTheHost();
    void servesOneClientAfterAnother();
    void secondHostWaitsForTheFirst();
    void stopEndsTheClientsSession();

private:
    // Builds a camera on the shared lists and initialises it. On failure it logs libgphoto2's
    // message and returns null, which each test checks with QVERIFY before use.
    std::unique_ptr<GpCamera> openCamera(const PtpIpPeer &peer)
    {
        auto camera = std::make_unique<GpCamera>(m_abilities, m_ports, peer);
        const int r = camera->init();
        if (r < GP_OK)
            qWarning("gp_camera_init: %s", gp_result_as_string(r));
        return r < GP_OK ? nullptr : std::move(camera);
    }

    // Created in initTestCase and freed in cleanupTestCase; every GpCamera only borrows them.
    CameraAbilitiesList *m_abilities = nullptr;
    GPPortInfoList *m_ports = nullptr;
};

void TestPtpIpPeer::initTestCase()
{
    // libgphoto2 keeps settings under HOME; it must not touch the real one.
    gphototest::isolateHome();
    // libgphoto2 writes to its sockets without MSG_NOSIGNAL: a peer that is
    // gone must give an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // With this variable set, every libgphoto2 log line at debug level goes to stderr, for
    // following a failing case.
    if (qEnvironmentVariableIsSet("ZELK_GPHOTO_LOG")) {
        gp_log_add_func(
            GP_LOG_DEBUG,
            [](GPLogLevel, const char *domain, const char *text, void *) { std::fprintf(stderr, "%s: %s\n", domain, text); },
            nullptr);
    }

    // Loads the camera drivers from libgphoto2's default place (the null path), then checks that
    // the peer's model is among them, since every GpCamera chooses its abilities by that model.
    QCOMPARE(gp_abilities_list_new(&m_abilities), GP_OK);
    QCOMPARE(gp_abilities_list_load(m_abilities, nullptr), GP_OK);
    QVERIFY(gp_abilities_list_lookup_model(m_abilities, PtpIpPeer().model().c_str()) >= 0);
    QCOMPARE(gp_port_info_list_new(&m_ports), GP_OK);
    QVERIFY(gp_port_info_list_load(m_ports) >= GP_OK);
}

// Frees only what was created, because initTestCase may have stopped at a failed check.
void TestPtpIpPeer::cleanupTestCase()
{
    if (m_abilities)
        gp_abilities_list_free(m_abilities);
    if (m_ports)
        gp_port_info_list_free(m_ports);
}

// Builds files across two folders, one empty folder, a non-ASCII name and an oversized reported
// size, then checks libgphoto2's listings, sizes, types, dates and one download.
void TestPtpIpPeer::listsFoldersAndFilesAcrossFolders()
{
    PtpIpPeer peer;
    PtpIpPeer::File photo = PtpIpPeer::patternFile("IMG_0001.JPG", 3000, 1);
    photo.captureDate = "20240501T101500";
    peer.addFile("DCIM/100APPLE", photo);
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.HEIC", 4000, 2));
    peer.addFile("DCIM/101APPLE", PtpIpPeer::patternFile("IMG_0100.MOV", 5000, 3));
    peer.addFile("DCIM/101APPLE", PtpIpPeer::patternFile("Ünïcödé 写真.JPG", 10, 4));
    PtpIpPeer::File huge = PtpIpPeer::patternFile("IMG_0101.MOV", 6000, 5);
    huge.reportedSize = 0xFFFFFFFF; // as a device tells a file of 4 GB or more
    peer.addFile("DCIM/101APPLE", huge);
    peer.addFolder("DCIM/102APPLE");
    QVERIFY2(peer.start(), peer.errorString().c_str());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));

    // The root holds only the storage folder, and DCIM holds folders but no files.
    QCOMPARE(camera->folders("/"), QStringList{"store_00010001"});
    QCOMPARE(camera->folders(Store), QStringList{"DCIM"});
    QCOMPARE(camera->folders(Store + "/DCIM"), (QStringList{"100APPLE", "101APPLE", "102APPLE"}));
    QCOMPARE(camera->files(Store + "/DCIM/100APPLE"), (QStringList{"IMG_0001.JPG", "IMG_0002.HEIC"}));
    // Because names() sorts by code unit, the non-ASCII name comes after the ASCII ones, and its
    // UTF-8 survives the trip through the device intact.
    QCOMPARE(camera->files(Store + "/DCIM/101APPLE"), (QStringList{"IMG_0100.MOV", "IMG_0101.MOV", "Ünïcödé 写真.JPG"}));
    QCOMPARE(camera->files(Store + "/DCIM/102APPLE"), QStringList{});
    QCOMPARE(camera->files(Store + "/DCIM"), QStringList{});

    CameraFileInfo info;
    QCOMPARE(camera->info(Store + "/DCIM/100APPLE", "IMG_0001.JPG", &info), GP_OK);
    QCOMPARE(info.file.size, uint64_t(3000));
    QCOMPARE(QString::fromUtf8(info.file.type), QStringLiteral("image/jpeg"));
    // The capture date "20240501T101500" is read as local time, 10:15 on 1 May 2024, and mtime
    // must match it in seconds since the epoch.
    const QDateTime taken(QDate(2024, 5, 1), QTime(10, 15), Qt::LocalTime);
    QCOMPARE(qint64(info.file.mtime), taken.toSecsSinceEpoch());
    QCOMPARE(camera->info(Store + "/DCIM/101APPLE", "IMG_0100.MOV", &info), GP_OK);
    QCOMPARE(QString::fromUtf8(info.file.type), QStringLiteral("video/quicktime"));
    QCOMPARE(info.file.size, uint64_t(5000));
    QCOMPARE(camera->info(Store + "/DCIM/101APPLE", "IMG_0101.MOV", &info), GP_OK);
    // The listing reports the 0xFFFFFFFF size, yet the download returns the 6000 bytes the object
    // really holds.
    QCOMPARE(info.file.size, uint64_t(0xFFFFFFFF));
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/101APPLE", "IMG_0101.MOV", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(6000, 5)));
}

void TestPtpIpPeer::servesAFolderFromDisk()
{
    QTemporaryDir fixture;
    QVERIFY(fixture.isValid());
    QVERIFY(QDir(fixture.path()).mkpath("DCIM/100APPLE"));
    QVERIFY(QDir(fixture.path()).mkpath("DCIM/101APPLE"));
    const QByteArray jpeg = toBytes(PtpIpPeer::patternBytes(70000, 11));
    const QByteArray mov = toBytes(PtpIpPeer::patternBytes(120000, 12));
    // Writes each fixture file and checks that the whole buffer reached the disk before the peer
    // reads the tree.
    for (const auto &[path, data] : {std::pair{QStringLiteral("DCIM/100APPLE/IMG_0001.JPG"), jpeg},
                                     std::pair{QStringLiteral("DCIM/101APPLE/IMG_0002.MOV"), mov}}) {
        QFile f(fixture.filePath(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(data), data.size());
    }

    PtpIpPeer peer;
    // The directory's folders become device folders, and its files become objects with their
    // bytes.
    peer.addFromDisk(fixture.path().toStdString());
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);

    QCOMPARE(camera->folders(Store + "/DCIM"), (QStringList{"100APPLE", "101APPLE"}));
    QCOMPARE(camera->files(Store + "/DCIM/101APPLE"), QStringList{"IMG_0002.MOV"});
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, jpeg);
    CameraFileInfo info;
    QCOMPARE(camera->info(Store + "/DCIM/101APPLE", "IMG_0002.MOV", &info), GP_OK);
    QCOMPARE(QString::fromUtf8(info.file.type), QStringLiteral("video/quicktime"));
    // With no capture date set, mtime follows the file's modification time on disk, compared in
    // whole seconds.
    const QDateTime modified = QFileInfo(fixture.filePath("DCIM/101APPLE/IMG_0002.MOV")).lastModified();
    QCOMPARE(qint64(info.file.mtime), modified.toSecsSinceEpoch());
}

// Each row gives the file's bytes, its thumbnail (empty for none), the libgphoto2 file type to
// fetch, whether that must succeed, and the expected bytes. GP_FILE_TYPE_PREVIEW fetches the
// thumbnail.
void TestPtpIpPeer::downloads_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("thumbnail");
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray photo = toBytes(PtpIpPeer::patternBytes(3000, 21));
    // Several data packets, the last one short.
    const QByteArray video = toBytes(PtpIpPeer::patternBytes((6 << 20) + 321, 22));
    const QByteArray thumb = toBytes(PtpIpPeer::patternBytes(5000, 23));
    QTest::newRow("photo") << photo << thumb << int(GP_FILE_TYPE_NORMAL) << true << photo;
    QTest::newRow("several MB") << video << QByteArray() << int(GP_FILE_TYPE_NORMAL) << true << video;
    QTest::newRow("thumbnail") << photo << thumb << int(GP_FILE_TYPE_PREVIEW) << true << thumb;
    // With no thumbnail, a preview request must fail rather than return empty data.
    QTest::newRow("no thumbnail") << photo << QByteArray() << int(GP_FILE_TYPE_PREVIEW) << false << QByteArray();
}

void TestPtpIpPeer::downloads()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, thumbnail);
    QFETCH(int, type);
    QFETCH(bool, succeeds);
    QFETCH(QByteArray, expected);

    PtpIpPeer peer;
    PtpIpPeer::File file;
    file.name = "IMG_0001.JPG";
    file.data = fromBytes(data);
    file.thumbnail = fromBytes(thumbnail);
    peer.addFile("DCIM/100APPLE", file);
    // A second, small file, used after the first download to show the session still works.
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 100, 99));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);

    QByteArray got;
    const int r = camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", CameraFileType(type), &got);
    // A row that must fail checks only the error and stops there.
    if (!succeeds) {
        QVERIFY2(r < GP_OK, gp_result_as_string(r));
        return;
    }
    QCOMPARE(r, GP_OK);
    QCOMPARE(got.size(), expected.size());
    QVERIFY(got == expected);
    // The session is still usable afterwards.
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(100, 99)));
}

// libgphoto2 dumps every block it reads into text before it looks whether
// anyone listens; the backend makes that dump happen only while a tap at Data
// depth listens. Whichever layer of the library reads (the PTP/IP reader in
// the driver, the port's read on USB), a log function that is not such a tap
// sees no dump of a download, and the tap still does.
void TestPtpIpPeer::hexDumpsOnlyWhileADataTapListens()
{
    PtpIpPeer peer;
    const PtpIpPeer::File photo = PtpIpPeer::patternFile("IMG_0001.JPG", 300000, 31);
    peer.addFile("DCIM/100APPLE", photo);
    QVERIFY(peer.start());
    // Counts data-level lines containing "hexdump" that reach a plain log function. Its address is
    // handed to libgphoto2, so the scope guard declared after it must remove the function before
    // dumps goes out of scope, which destruction in reverse order ensures.
    int dumps = 0;
    const int id = gp_log_add_func(
        GP_LOG_DATA,
        [](GPLogLevel level, const char *, const char *text, void *data) {
            if (level == GP_LOG_DATA && std::strstr(text, "hexdump"))
                ++*static_cast<int *>(data);
        },
        &dumps);
    QVERIFY(id >= 0);
    const auto removeFunction = qScopeGuard([id] { gp_log_remove_func(id); });
    // camera is declared after the guard, so it is destroyed, and its exit logged, while the log
    // function and dumps still exist.
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";
    QByteArray got;

    QCOMPARE(camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(photo.data));
    // With no tap listening, the plain function sees no dump of the download.
    QCOMPARE(dumps, 0);

    got.clear();
    {
        using namespace std::chrono_literals;
        // The tap exists only inside this block. While it listens, dumps reach both the tap and
        // the plain function, so dumps grows too.
        ic::gphoto::LogTap tap(ic::gphoto::LogTap::Depth::Data, std::chrono::steady_clock::now() + 10s);
        QVERIFY(tap.listening());
        QCOMPARE(camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
        const bool heard = std::any_of(tap.lines().begin(), tap.lines().end(), [](const ic::gphoto::LogLine &line) {
            return line.level == GP_LOG_DATA && line.text.find("hexdump") != std::string::npos;
        });
        QVERIFY(heard);
    }
    QCOMPARE(got, toBytes(photo.data));
    QVERIFY(dumps > 0);

    // With the tap gone, a third download adds no dumps.
    const int before = dumps;
    QCOMPARE(camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(dumps, before);
}

// Benchmarks run the peer at a phone's rate; the bytes must be the same and
// the time at least what that rate allows.
void TestPtpIpPeer::throttledPeerKeepsItsPace()
{
    PtpIpPeer peer;
    const QByteArray video = toBytes(PtpIpPeer::patternBytes((4 << 20) + 77, 31));
    PtpIpPeer::File file;
    file.name = "IMG_0001.MOV";
    file.data = fromBytes(video);
    peer.addFile("DCIM/100APPLE", file);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);

    // The throttle is set after openCamera, so session setup runs unthrottled and only the timed
    // download is paced.
    peer.setThrottle(20e6, std::chrono::milliseconds(40));
    QElapsedTimer timer;
    timer.start();
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.MOV", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    const qint64 paced = timer.elapsed();
    QVERIFY(got == video);
    // 4 MiB at 20 MB/s is 210 ms, and the download takes at least one operation.
    QVERIFY2(paced >= 250, qPrintable(QString::number(paced)));

    // busyTime counts the peer's own work. Staying under 200 ms shows that most of the 250 ms or
    // more measured comes from pacing, not from the peer being slow.
    QVERIFY2(peer.busyTime() < std::chrono::milliseconds(200), "the pace is not the peer's own work");
}

void TestPtpIpPeer::downloadFailures_data()
{
    QTest::addColumn<int>("response");     // 0: the connection ends instead
    QTest::addColumn<bool>("sessionLasts");
    QTest::newRow("refused") << int(PtpIpPeer::ResponseAccessDenied) << true;
    QTest::newRow("connection lost") << 0 << false;
}

// A refused download leaves the session usable. A connection dropped after 1 MiB of the 3 MiB file
// ends the session, so the next download fails too. Either way the failing object stays on the
// device.
void TestPtpIpPeer::downloadFailures()
{
    QFETCH(int, response);
    QFETCH(bool, sessionLasts);

    PtpIpPeer peer;
    const uint32_t failing = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.MOV", 3 << 20, 1));
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 1000, 2));
    // A non-zero response is answered in place of the download; zero scripts the dropped
    // connection instead.
    if (response)
        peer.setDownloadResponse(failing, uint16_t(response));
    else
        peer.dropConnectionDuringDownload(failing, 1 << 20);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), (QStringList{"IMG_0001.MOV", "IMG_0002.JPG"}));

    QByteArray got;
    QVERIFY(camera->get(folder, "IMG_0001.MOV", GP_FILE_TYPE_NORMAL, &got) < GP_OK);
    QVERIFY(peer.hasObject(failing));
    if (sessionLasts) {
        QCOMPARE(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
        QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(1000, 2)));
    } else {
        // Polls, because the peer may notice the closed session a moment after libgphoto2 reports
        // the failure.
        QTRY_VERIFY(!peer.sessionOpen());
        QVERIFY(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got) < GP_OK);
    }
}

void TestPtpIpPeer::deleteRefusedKeepsTheFile_data()
{
    QTest::addColumn<bool>("everyObject");
    QTest::addColumn<int>("response");
    QTest::newRow("access denied") << false << int(PtpIpPeer::ResponseAccessDenied);
    QTest::newRow("write protected") << false << int(PtpIpPeer::ResponseObjectWriteProtected);
    QTest::newRow("every object refused") << true << int(PtpIpPeer::ResponseDeviceBusy);
}

void TestPtpIpPeer::deleteRefusedKeepsTheFile()
{
    QFETCH(bool, everyObject);
    QFETCH(int, response);

    PtpIpPeer peer;
    const uint32_t handle = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    // For the every-object row the refusal is set on 0xFFFFFFFF rather than on the file's handle.
    peer.setDeleteResponse(everyObject ? 0xFFFFFFFF : handle, uint16_t(response));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    // libgphoto2 2.5.30 only logs the device's refusal: it returns GP_OK and
    // drops the file from its cache. A client learns that the file stays by
    // listing the folder again, which this checks the peer supports.
    camera->remove(folder, "IMG_0001.JPG");
    QCOMPARE(peer.operationCount(PtpIpPeer::OpDeleteObject), 1); // the device was asked
    QVERIFY(peer.hasObject(handle));
    // Dropping libgphoto2's cache makes the next listing ask the device, which still holds the
    // file.
    camera->forgetListings();
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});
    CameraFileInfo info;
    QCOMPARE(camera->info(folder, "IMG_0001.JPG", &info), GP_OK);

    // A new session sees the file too.
    camera.reset();
    // A camera made after reset opens a new session, so its listing comes from the device, not
    // from the old camera's cache.
    camera = openCamera(peer);
    QVERIFY(camera);
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});
}

void TestPtpIpPeer::deleteAcceptedRemovesOnlyThatFile()
{
    PtpIpPeer peer;
    const uint32_t kept = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    const uint32_t deleted = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 1000, 2));
    // Responses are set per handle, so one file refuses and the other accepts within the same
    // session.
    peer.setDeleteResponse(kept, PtpIpPeer::ResponseAccessDenied);
    peer.setDeleteResponse(deleted, PtpIpPeer::ResponseOk);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";

    QCOMPARE(camera->remove(folder, "IMG_0002.JPG"), GP_OK);
    QVERIFY(!peer.hasObject(deleted));
    QVERIFY(peer.hasObject(kept));
    camera->forgetListings();
    CameraFileInfo info;
    // Once the cache is dropped, the deleted name is no longer found, while the refusing file is
    // still listed.
    QCOMPARE(camera->info(folder, "IMG_0002.JPG", &info), GP_ERROR_FILE_NOT_FOUND);
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    camera->remove(folder, "IMG_0001.JPG");
    QVERIFY(peer.hasObject(kept));
    camera->forgetListings();
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});
    QCOMPARE(peer.operationCount(PtpIpPeer::OpDeleteObject), 2);
    // deleteRequests records every handle asked for, in order, including the refused one.
    QCOMPARE(peer.deleteRequests(), (std::vector<uint32_t>{deleted, kept}));
}

void TestPtpIpPeer::lockedPhoneUnlocks_data()
{
    // With placeholder true, the locked phone shows one empty storage; with false, it shows no
    // storage at all.
    QTest::addColumn<bool>("placeholder");
    QTest::newRow("placeholder storage") << true;
    QTest::newRow("no storage") << false;
}

void TestPtpIpPeer::lockedPhoneUnlocks()
{
    QFETCH(bool, placeholder);

    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    // The lock is set before start, so the session opens on a locked device.
    peer.setLocked(true, placeholder);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));

    int result = GP_OK;
    if (placeholder) {
        // The placeholder storage lists no folders and no files, each with GP_OK, so a locked
        // phone looks empty rather than broken.
        QCOMPARE(camera->folders("/"), QStringList{"store_feedface"});
        QCOMPARE(camera->folders("/store_feedface", &result), QStringList{});
        QCOMPARE(result, GP_OK);
        QCOMPARE(camera->files("/store_feedface", &result), QStringList{});
        QCOMPARE(result, GP_OK);
    } else {
        // With no storage at all libgphoto2 shows a default one, whose listing
        // the device refuses.
        QCOMPARE(camera->folders("/"), QStringList{"store_00010001"});
        camera->folders(Store, &result);
        QVERIFY(result < GP_OK);
    }

    // Unlocking makes the peer send an event during the live session; libgphoto2 reports it as an
    // unknown event whose text names StoreAdded.
    peer.unlock();
    // libgphoto2 takes StoreAdded in, reloading its storages, and hands it on.
    QVERIFY(camera->waitForEvent(GP_EVENT_UNKNOWN, "StoreAdded"));
    QCOMPARE(camera->folders("/"), QStringList{"store_00010001"});
    QCOMPARE(camera->files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});
    QByteArray got;
    QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(1000, 1)));
}

void TestPtpIpPeer::announcesAddedAndRemovedFiles()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    const uint32_t added = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 2000, 2));
    // A file added during the session produces a file-added event whose folder is given in storage
    // form, equal to folder.
    const auto event = camera->waitForEvent(GP_EVENT_FILE_ADDED);
    QVERIFY(event);
    QCOMPARE(event->folder, folder);
    QCOMPARE(event->name, QStringLiteral("IMG_0002.JPG"));
    QCOMPARE(camera->files(folder), (QStringList{"IMG_0001.JPG", "IMG_0002.JPG"}));
    QByteArray got;
    QCOMPARE(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(2000, 2)));

    QVERIFY(peer.removeObject(added));
    // The handle is formatted as eight lowercase hex digits, for example 42 as "0000002a", and the
    // removal event's text must contain it.
    const QString handle = QString::asprintf("%08x", added);
    const auto removed = camera->waitForEvent(GP_EVENT_UNKNOWN, "ObjectRemoved");
    QVERIFY(removed);
    QVERIFY2(removed->text.contains(handle), qPrintable(removed->text));
    QVERIFY(!peer.hasObject(added));
}

void TestPtpIpPeer::deleteEveryObject_data()
{
    QTest::addColumn<uint32_t>("handle");
    QTest::addColumn<int>("refused"); // which file refuses: 0 none, 1 the first, 2 both
    QTest::addColumn<int>("response");
    QTest::addColumn<int>("left");    // objects left, of 2 folders + 3 files

    QTest::newRow("every object goes") << 0xFFFFFFFFu << 0 << int(PtpIpPeer::ResponseOk) << 0;
    // The refusing file keeps its folder and that folder's parent.
    QTest::newRow("one refuses") << 0xFFFFFFFFu << 1 << int(PtpIpPeer::ResponsePartialDeletion) << 3;
    QTest::newRow("every one refuses") << 0xFFFFFFFFu << 2 << int(PtpIpPeer::ResponseAccessDenied) << 5;
    QTest::newRow("handle 0") << 0u << 0 << int(PtpIpPeer::ResponseInvalidObjectHandle) << 5;
}

// The delete goes through RawClient, so the peer's own response code is checked directly. The
// device holds five objects: DCIM, 100APPLE, and three files, one of them directly in DCIM.
void TestPtpIpPeer::deleteEveryObject()
{
    QFETCH(uint32_t, handle);
    QFETCH(int, refused);
    QFETCH(int, response);
    QFETCH(int, left);

    PtpIpPeer peer;
    const uint32_t first = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 1000, 2));
    peer.addFile("DCIM", PtpIpPeer::patternFile("IMG_0003.JPG", 1000, 3));
    if (refused == 1)
        peer.setDeleteResponse(first, PtpIpPeer::ResponseAccessDenied);
    if (refused == 2)
        peer.setDeleteResponse(0xFFFFFFFF, PtpIpPeer::ResponseAccessDenied);
    QCOMPARE(peer.objectCount(), size_t(5));
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));

    // The request carries the handle and 0. In the "one refuses" row only IMG_0001 stays, keeping
    // 100APPLE and DCIM above it: three objects left. Handle 0 deletes nothing.
    QCOMPARE(client.transact(PtpIpPeer::OpDeleteObject, {handle, 0}).code, response);
    QCOMPARE(peer.objectCount(), size_t(left));
    if (refused)
        QVERIFY(peer.hasObject(first));
    // Exactly one delete is recorded, with the handle as sent.
    QCOMPARE(peer.deleteRequests(), std::vector<uint32_t>{handle});
}

void TestPtpIpPeer::deleteOfAMissingNameEmptiesTheDevice_data()
{
    QTest::addColumn<bool>("renamed");
    QTest::addColumn<bool>("newStorageId");
    QTest::newRow("renamed while the storage was away") << true << false;
    QTest::newRow("storage back under a new ID") << false << true;
}

// What a standard device does to libgphoto2's delete of a name it no longer
// finds: the peer must behave so, or no test can see the loss.
void TestPtpIpPeer::deleteOfAMissingNameEmptiesTheDevice()
{
    QFETCH(bool, renamed);
    QFETCH(bool, newStorageId);

    PtpIpPeer peer;
    const uint32_t saved = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 1000, 2));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));
    const QString folder = Store + "/DCIM/100APPLE";
    QByteArray got;
    QCOMPARE(camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);

    // The events wait in the event channel: libgphoto2 reads them at the
    // start of the delete, after its file list said the name is there.
    peer.removeStorage();
    if (renamed)
        peer.renameObject(saved, "IMG_0001 (edited).JPG");
    // The renamed row brings the storage back under its old ID with the file renamed; the other
    // row brings it back under 0x00020001 with nothing renamed.
    peer.restoreStorage(newStorageId ? std::optional<uint32_t>(0x00020001) : std::nullopt);

    // The remove's result is not checked. The peer's record shows the outcome instead: a single
    // request for 0xFFFFFFFF and no objects left.
    camera->remove(folder, "IMG_0001.JPG");
    QCOMPARE(peer.deleteRequests(), std::vector<uint32_t>{0xFFFFFFFF});
    QCOMPARE(peer.objectCount(), size_t(0));
}

void TestPtpIpPeer::storageGoesAwayAndComesBack_data()
{
    QTest::addColumn<bool>("newStorageId");
    QTest::addColumn<bool>("renumber");
    QTest::newRow("as it was") << false << false;
    QTest::newRow("new storage ID") << true << false;
    QTest::newRow("renumbered") << false << true;
    QTest::newRow("new ID, renumbered") << true << true;
}

void TestPtpIpPeer::storageGoesAwayAndComesBack()
{
    QFETCH(bool, newStorageId);
    QFETCH(bool, renumber);

    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 1000, 2));
    peer.addFile("DCIM/101APPLE", PtpIpPeer::patternFile("IMG_0003.JPG", 1000, 3));
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));
    const uint32_t oldId = peer.storageId();
    QCOMPARE(client.storages(), std::vector<uint32_t>{oldId});
    // Storage 0xFFFFFFFF with parent 0 lists all six objects; their order and names are the
    // reference for the rest of the test.
    const std::vector<uint32_t> before = client.handles(0xFFFFFFFF, 0);
    QCOMPARE(before.size(), size_t(6)); // DCIM, two folders, three files
    std::vector<std::u16string> namesBefore;
    for (uint32_t h : before)
        namesBefore.push_back(client.objectInfo(h)->name);

    peer.removeStorage();
    // Removing the storage sends one event carrying the old ID. After that the listings show no
    // storage and no handles, and old handles are refused, yet the peer keeps all six objects.
    QCOMPARE(client.event(), (std::optional<std::pair<uint16_t, uint32_t>>{{0x4005, oldId}}));
    QCOMPARE(client.storages(), std::vector<uint32_t>{});
    QVERIFY(client.handles(0xFFFFFFFF, 0).empty());
    QCOMPARE(client.transact(PtpIpPeer::OpGetObjectInfo, {before[0]}).code, PtpIpPeer::ResponseInvalidObjectHandle);
    QCOMPARE(client.transact(PtpIpPeer::OpDeleteObject, {before[3]}).code, PtpIpPeer::ResponseInvalidObjectHandle);
    QCOMPARE(peer.objectCount(), size_t(6)); // kept, unseen

    // restoreStorage returns a map from each old handle to its new one, or an empty map when
    // nothing is renumbered.
    const auto renumbered = peer.restoreStorage(newStorageId ? std::optional<uint32_t>(0x00020001) : std::nullopt, renumber);
    const uint32_t newId = newStorageId ? 0x00020001 : oldId;
    QCOMPARE(peer.storageId(), newId);
    // A second event announces the storage under its current ID, which is new only in the
    // newStorageId rows.
    QCOMPARE(client.event(), (std::optional<std::pair<uint16_t, uint32_t>>{{0x4004, newId}}));
    QCOMPARE(client.storages(), std::vector<uint32_t>{newId});
    const std::vector<uint32_t> after = client.handles(newId, 0);
    QCOMPARE(after.size(), before.size());
    std::vector<std::u16string> namesAfter;
    for (uint32_t h : after) {
        const auto info = client.objectInfo(h);
        QVERIFY(info);
        QCOMPARE(info->storage, newId);
        namesAfter.push_back(info->name);
    }
    if (!renumber) {
        QVERIFY(renumbered.empty());
        // Without renumbering, the handles, their order and their names come back unchanged.
        QCOMPARE(after, before);
        QCOMPARE(namesAfter, namesBefore);
        return;
    }
    QCOMPARE(renumbered.size(), before.size());
    // Every new handle must be above the highest old one, so no old handle can ever name a
    // different object.
    const uint32_t highestOld = *std::max_element(before.begin(), before.end());
    for (uint32_t old : before) {
        QVERIFY(!peer.hasObject(old));
        QCOMPARE(client.transact(PtpIpPeer::OpGetObjectInfo, {old}).code, PtpIpPeer::ResponseInvalidObjectHandle);
        QVERIFY(renumbered.at(old) > highestOld); // never a handle used before
        // Each object keeps its name and its place under its folder.
        const auto info = client.objectInfo(renumbered.at(old));
        QVERIFY(info);
        // The old handle's position in before finds the name it had.
        QCOMPARE(info->name, namesBefore[size_t(std::find(before.begin(), before.end(), old) - before.begin())]);
    }
    // handleOf resolves a path to the object's current handle after renumbering, and the file's
    // parent field must hold the folder's new handle.
    const auto file = client.objectInfo(peer.handleOf("DCIM/101APPLE/IMG_0003.JPG"));
    QVERIFY(file);
    QCOMPARE(file->parent, peer.handleOf("DCIM/101APPLE"));
    QVERIFY(namesAfter != namesBefore); // the device lists them in another order
}

void TestPtpIpPeer::objectInfoTellsCurrentFacts_data()
{
    QTest::addColumn<QString>("newName");        // empty: not renamed
    QTest::addColumn<int>("newSize");            // 0: bytes not changed
    QTest::addColumn<QString>("newDate");        // empty: no new date
    QTest::addColumn<bool>("keepInfo");

    QTest::newRow("renamed") << "IMG_0001 (edited).JPG" << 0 << QString() << false;
    QTest::newRow("grown") << QString() << 5000 << QString() << false;
    QTest::newRow("grown, new date") << QString() << 5000 << "20240601T120000" << false;
    QTest::newRow("shrunk, info lags") << QString() << 2000 << "20240601T120000" << true;
}

void TestPtpIpPeer::objectInfoTellsCurrentFacts()
{
    QFETCH(QString, newName);
    QFETCH(int, newSize);
    QFETCH(QString, newDate);
    QFETCH(bool, keepInfo);

    PtpIpPeer peer;
    PtpIpPeer::File file = PtpIpPeer::patternFile("IMG_0001.JPG", 3000, 1);
    file.captureDate = "20240501T101500";
    const uint32_t handle = peer.addFile("DCIM/100APPLE", file);
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));
    QCOMPARE(client.objectInfo(handle)->size, 3000u);

    std::vector<uint8_t> bytes = file.data;
    // Renaming changes only the name. changeObject replaces the bytes, sets a new date if one is
    // given, and with keepInfo leaves the reported size and date as they were.
    if (!newName.isEmpty())
        peer.renameObject(handle, newName.toStdString());
    if (newSize) {
        bytes = PtpIpPeer::patternBytes(size_t(newSize), 2);
        peer.changeObject(handle, bytes,
                          newDate.isEmpty() ? std::nullopt : std::optional<std::string>(newDate.toStdString()), keepInfo);
    }
    const auto info = client.objectInfo(handle);
    QVERIFY(info);
    QCOMPARE(QString::fromStdU16String(info->name), newName.isEmpty() ? QStringLiteral("IMG_0001.JPG") : newName);
    // In the "shrunk, info lags" row, info still reports 3000 bytes and the old date while the
    // object holds the 2000 new bytes.
    QCOMPARE(info->size, keepInfo || !newSize ? 3000u : uint32_t(newSize));
    QCOMPARE(QString::fromStdString(info->modificationDate),
             keepInfo || newDate.isEmpty() ? QStringLiteral("20240501T101500") : newDate);
    // The capture date stays the original in every row; only the modification date follows a
    // change.
    QCOMPARE(info->captureDate, std::string("20240501T101500"));
    // The bytes are the device's current ones, whatever the info tells.
    const auto answer = client.transact(PtpIpPeer::OpGetObject, {handle});
    QCOMPARE(answer.code, PtpIpPeer::ResponseOk);
    QCOMPARE(answer.announced, uint64_t(bytes.size()));
    QVERIFY(answer.data == bytes);
    // A partial read asking 100000 bytes from offset 0 returns the whole current object, which is
    // shorter than what was asked.
    QCOMPARE(client.transact(PtpIpPeer::OpGetPartialObject, {handle, 0, 100000}).data, bytes);
}

void TestPtpIpPeer::objectChangesDuringDownload_data()
{
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<int>("afterBytes");
    QTest::addColumn<int>("partSize"); // 0: one GetObject

    QTest::newRow("whole read, grows midway") << 3000 << 5000 << 1500 << 0;
    QTest::newRow("whole read, shrinks midway") << 3000 << 2000 << 1500 << 0;
    QTest::newRow("partial reads, in the second part") << 3000 << 5000 << 1500 << 1024;
    QTest::newRow("several packets, at a packet's edge") << (3 << 20) << (3 << 20) << (1 << 20) << 0;
    QTest::newRow("partial reads, within a packet") << (3 << 20) << (4 << 20) << (1 << 20) + 17 << (1 << 20);
}

void TestPtpIpPeer::objectChangesDuringDownload()
{
    QFETCH(int, oldSize);
    QFETCH(int, newSize);
    QFETCH(int, afterBytes);
    QFETCH(int, partSize);

    PtpIpPeer peer;
    const PtpIpPeer::File file = PtpIpPeer::patternFile("IMG_0001.MOV", size_t(oldSize), 1);
    const uint32_t handle = peer.addFile("DCIM/100APPLE", file);
    const std::vector<uint8_t> changed = PtpIpPeer::patternBytes(size_t(newSize), 2);
    // Once afterBytes bytes have been sent, the object's bytes, size and date become changed's for
    // the rest of that read and for every later one.
    peer.changeDuringDownload(handle, uint64_t(afterBytes), changed, "20240601T120000");
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));
    QCOMPARE(client.objectInfo(handle)->size, uint32_t(oldSize));

    // The read goes on over the announced, old length.
    std::vector<uint8_t> got;
    if (!partSize) {
        const auto answer = client.transact(PtpIpPeer::OpGetObject, {handle});
        QCOMPARE(answer.code, PtpIpPeer::ResponseOk);
        QCOMPARE(answer.announced, uint64_t(oldSize));
        got = answer.data;
    } else {
        // Partial reads step by partSize, and the last part shrinks to what remains of the old
        // size. For example, 3000 bytes in parts of 1024 asks for 1024, 1024 and 952.
        for (int offset = 0; offset < oldSize; offset += partSize) {
            const int wanted = std::min(partSize, oldSize - offset);
            const auto answer = client.transact(PtpIpPeer::OpGetPartialObject, {handle, uint32_t(offset), uint32_t(wanted)});
            QCOMPARE(answer.code, PtpIpPeer::ResponseOk);
            got.insert(got.end(), answer.data.begin(), answer.data.end());
        }
    }
    // The total is the old length even when the new object is longer or shorter, because the read
    // follows what was first announced.
    QCOMPARE(got.size(), size_t(oldSize));
    QVERIFY(std::equal(got.begin(), got.begin() + afterBytes, file.data.begin()));
    // Past afterBytes the bytes come from the new object, checked only up to the shorter of the
    // two sizes. In the shrink row that is bytes 1500 to 2000; the bytes sent from 2000 to 3000
    // are not checked.
    const size_t spliced = size_t(std::min(oldSize, newSize));
    QVERIFY(std::equal(got.begin() + afterBytes, got.begin() + spliced, changed.begin() + afterBytes));

    // From then on the object is the new one, in its info and its bytes.
    const auto info = client.objectInfo(handle);
    // After the read, both the info and a fresh download show the new object.
    QCOMPARE(info->size, uint32_t(newSize));
    QCOMPARE(info->modificationDate, std::string("20240601T120000"));
    QVERIFY(client.transact(PtpIpPeer::OpGetObject, {handle}).data == changed);
}

void TestPtpIpPeer::dataPhaseLengths_data()
{
    QTest::addColumn<qint64>("announced"); // -1: unset
    QTest::addColumn<qint64>("sent");      // -1: unset
    QTest::addColumn<qint64>("expectAnnounced");
    QTest::addColumn<qint64>("expectSent");

    // The object holds 3000 bytes and lists 3000.
    QTest::newRow("fewer sent than announced") << -1LL << 2000LL << 3000LL << 2000LL;
    QTest::newRow("short, and says so") << 2000LL << -1LL << 2000LL << 2000LL;
    QTest::newRow("more than the object") << 5000LL << -1LL << 5000LL << 5000LL;
    QTest::newRow("all three differ") << 4000LL << 3500LL << 4000LL << 3500LL;
}

void TestPtpIpPeer::dataPhaseLengths()
{
    QFETCH(qint64, announced);
    QFETCH(qint64, sent);
    QFETCH(qint64, expectAnnounced);
    QFETCH(qint64, expectSent);

    PtpIpPeer peer;
    const PtpIpPeer::File file = PtpIpPeer::patternFile("IMG_0001.JPG", 3000, 1);
    const uint32_t handle = peer.addFile("DCIM/100APPLE", file);
    // A -1 in the data becomes nullopt, which leaves that length to the peer's default.
    auto length = [](qint64 v) { return v < 0 ? std::nullopt : std::optional<uint64_t>(uint64_t(v)); };
    // Overrides, for this handle only, the length the data phase announces and the number of bytes
    // it sends.
    peer.setDataPhase(handle, length(announced), length(sent));
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));
    QCOMPARE(client.objectInfo(handle)->size, 3000u);

    const auto whole = client.transact(PtpIpPeer::OpGetObject, {handle});
    QCOMPARE(whole.code, PtpIpPeer::ResponseOk);
    QCOMPARE(whole.announced, uint64_t(expectAnnounced));
    QCOMPARE(whole.data.size(), size_t(expectSent));
    // Only the first min(3000, sent) bytes are the object's: with 3500 sent, 3000 are checked;
    // with 2000 sent, 2000 are checked.
    const size_t real = std::min<size_t>(3000, size_t(expectSent));
    QVERIFY(std::equal(whole.data.begin(), whole.data.begin() + real, file.data.begin()));
    // Padding past the object's end is no copy of its bytes.
    if (whole.data.size() > 3000) {
        // At most 1000 padding bytes are compared with the object's start. For example, 5000 sent
        // gives 2000 bytes of padding, of which the first 1000 must differ.
        const auto padding = std::ptrdiff_t(std::min<size_t>(whole.data.size() - 3000, 1000));
        QVERIFY(!std::equal(whole.data.begin() + 3000, whole.data.begin() + 3000 + padding, file.data.begin()));
    }

    // A partial read sees the same lengths, counted from the object's start.
    const auto part = client.transact(PtpIpPeer::OpGetPartialObject, {handle, 1500, 1000});
    QCOMPARE(part.code, PtpIpPeer::ResponseOk);
    // From offset 1500 asking 1000 bytes, each length is reduced by 1500 and clamped to 0–1000. An
    // announced 3000 gives 1000, 2000 gives 500, and 3500 sent gives 1000.
    QCOMPARE(part.announced, uint64_t(std::clamp<qint64>(expectAnnounced - 1500, 0, 1000)));
    QCOMPARE(part.data.size(), size_t(std::clamp<qint64>(expectSent - 1500, 0, 1000)));
    // The response's one parameter equals the bytes actually sent, not the bytes asked for.
    QCOMPARE(part.params, std::vector<uint32_t>{uint32_t(part.data.size())});

    // libgphoto2 takes a short data phase that says so for the whole file.
    if (expectAnnounced == expectSent && expectSent < 3000) {
        // Reached only by the "short, and says so" row, where announced and sent are both 2000.
        auto camera = openCamera(peer);
        QVERIFY(camera);
        QByteArray got;
        QCOMPARE(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
        QCOMPARE(got, toBytes(file.data).left(int(expectSent)));
    }
}

void TestPtpIpPeer::partialReadAtAndPastTheEnd()
{
    PtpIpPeer peer;
    const uint32_t handle = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 3000, 1));
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));

    // Starting at 2990 and asking for 100 runs past the end of the 3000-byte object, so only 10
    // bytes come.
    const auto last = client.transact(PtpIpPeer::OpGetPartialObject, {handle, 2990, 100});
    QCOMPARE(last.code, PtpIpPeer::ResponseOk);
    QCOMPARE(last.data.size(), size_t(10));
    // An offset equal to the size gives a zero-length data phase and response parameter 0, not an
    // error.
    const auto atEnd = client.transact(PtpIpPeer::OpGetPartialObject, {handle, 3000, 100});
    QCOMPARE(atEnd.code, PtpIpPeer::ResponseOk);
    QVERIFY(atEnd.hadData);
    QCOMPARE(atEnd.announced, uint64_t(0));
    QVERIFY(atEnd.data.empty());
    QCOMPARE(atEnd.params, std::vector<uint32_t>{0});
    // An offset past the end is refused with InvalidParameter and no data phase at all.
    const auto pastEnd = client.transact(PtpIpPeer::OpGetPartialObject, {handle, 3001, 100});
    QCOMPARE(pastEnd.code, PtpIpPeer::ResponseInvalidParameter);
    QVERIFY(!pastEnd.hadData);
}

void TestPtpIpPeer::namesAsTheDeviceTellsThem()
{
    PtpIpPeer peer;
    const uint32_t first = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    const uint32_t second = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 2000, 2));
    // U+1F600, outside UCS-2: a surrogate pair in UTF-16.
    const uint32_t emoji = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("\xF0\x9F\x98\x80.JPG", 3000, 3));
    // Two files with the same name in one folder get distinct handles, and only the handle tells
    // them apart.
    QVERIFY(first != second);
    QVERIFY(peer.start());
    if (peer.transport() != PtpIpPeer::Transport::PtpIp)
        QSKIP("the bare client speaks PTP/IP");
    RawClient client;
    QVERIFY(client.open(peer.port()));

    const uint32_t folder = peer.handleOf("DCIM/100APPLE");
    // The folder's handles come in the order the files were added.
    QCOMPARE(client.handles(0xFFFFFFFF, folder), (std::vector<uint32_t>{first, second, emoji}));
    QCOMPARE(client.objectInfo(first)->name, u"IMG_0001.JPG");
    QCOMPARE(client.objectInfo(second)->name, u"IMG_0001.JPG");
    QCOMPARE(client.objectInfo(second)->size, 2000u);
    QCOMPARE(client.transact(PtpIpPeer::OpGetObject, {second}).data, PtpIpPeer::patternBytes(2000, 2));
    QCOMPARE(client.objectInfo(emoji)->name, std::u16string(u"\xD83D\xDE00.JPG"));
}

void TestPtpIpPeer::downloadsAtPacketEdges_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("partialReads");
    // Over USB a data container is the 12 bytes of its header and the data,
    // in packets of 512 bytes; one that fills its last packet is closed by a
    // zero length packet.
    for (const bool partial : {false, true}) {
        const char *how = partial ? "partial reads" : "one GetObject";
        // With the 12-byte header, 500 and 1012 fill 512 and 1024 bytes exactly, as do (1 << 20) −
        // 12 and (3 << 20) + 500. 499 and 501 fall one byte short of a packet or one byte over.
        for (const int size : {1, 499, 500, 501, 1012, 1 << 20, (1 << 20) - 12, (3 << 20) + 500}) {
            QTest::addRow("%d bytes, %s", size, how) << size << partial;
        }
    }
}

void TestPtpIpPeer::downloadsAtPacketEdges()
{
    QFETCH(int, size);
    QFETCH(bool, partialReads);

    PtpIpPeer peer;
    // Each size is tried once with the peer's partial-object capability off and once with it on.
    peer.setCapabilities({.partialObject = partialReads});
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.MOV", size_t(size), 7));
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 700, 8));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";
    QByteArray got;
    QCOMPARE(camera->get(folder, "IMG_0001.MOV", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QVERIFY(got == toBytes(PtpIpPeer::patternBytes(size_t(size), 7)));
    // Nothing of that answer is left to be taken for the next one.
    QCOMPARE(camera->get(folder, "IMG_0002.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(700, 8)));
}

void TestPtpIpPeer::faults_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<bool>("downloads"); // libgphoto2 reports the download done
    QTest::newRow("error after the data") << int(PtpIpPeer::Fault::ErrorAfterData) << false;
    QTest::newRow("data in place of the response") << int(PtpIpPeer::Fault::DataInsteadOfResponse) << false;
    // USB: libgphoto2 clears the halt and reads again. PTP/IP: no stall.
    QTest::newRow("stall") << int(PtpIpPeer::Fault::Stall) << true;
}

void TestPtpIpPeer::faults()
{
    QFETCH(int, fault);
    QFETCH(bool, downloads);

    PtpIpPeer peer;
    const uint32_t faulty = peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 5000, 1));
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0002.JPG", 3000, 2));
    // With partial reads off, the whole file is fetched by one GetObject, the operation the fault
    // is injected into. operationCount checks that it ran exactly once.
    peer.setCapabilities({.partialObject = false});
    peer.injectFault(PtpIpPeer::OpGetObject, faulty, PtpIpPeer::Fault(fault));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    const QString folder = Store + "/DCIM/100APPLE";

    QByteArray got;
    const int result = camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got);
    if (downloads) {
        QCOMPARE(result, GP_OK);
        QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(5000, 1)));
    } else {
        QVERIFY2(result < GP_OK, gp_result_as_string(result));
    }
    // A halt is cleared only for a stall over USB, giving 1; every other row and transport gives
    // 0.
    QCOMPARE(peer.haltsCleared(),
             PtpIpPeer::Fault(fault) == PtpIpPeer::Fault::Stall && peer.transport() == PtpIpPeer::Transport::Usb ? 1 : 0);
    // libgphoto2 does not repeat the failed GetObject within that session.
    QCOMPARE(peer.operationCount(PtpIpPeer::OpGetObject), 1);

    // The fault was once: the same file comes whole now, from a camera that
    // starts afresh as a host does after a failed answer.
    camera.reset();
    camera = openCamera(peer);
    QVERIFY(camera);
    QCOMPARE(camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    QCOMPARE(got, toBytes(PtpIpPeer::patternBytes(5000, 1)));
}

void TestPtpIpPeer::changesReachTheHost_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("bytes change midway") << "during";
    QTest::newRow("data phase shorter than listed") << "short";
    QTest::newRow("storage back, renumbered") << "storage";
}

// The scripts that model a device's own changes, seen through libgphoto2 over
// either transport (the bare client checks them on the wire).
void TestPtpIpPeer::changesReachTheHost()
{
    QFETCH(QString, change);

    PtpIpPeer peer;
    const PtpIpPeer::File original = PtpIpPeer::patternFile("IMG_0001.JPG", 3000, 1);
    const uint32_t handle = peer.addFile("DCIM/100APPLE", original);
    peer.setCapabilities({.partialObject = false});
    const std::vector<uint8_t> changed = PtpIpPeer::patternBytes(4000, 2);
    // Picks which change script the peer gets before it starts. The "storage" row needs none here,
    // since it acts during the session.
    if (change == "during")
        peer.changeDuringDownload(handle, 1500, changed, "20240601T120000");
    if (change == "short")
        peer.setDataPhase(handle, 2000, 2000);
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));
    const QString folder = Store + "/DCIM/100APPLE";
    QCOMPARE(camera->files(folder), QStringList{"IMG_0001.JPG"});

    QByteArray got;
    // The storage row waits for each event through libgphoto2 before acting, so the removal is
    // seen before the storage returns.
    if (change == "storage") {
        peer.removeStorage();
        QVERIFY(camera->waitForEvent(GP_EVENT_UNKNOWN, "StoreRemoved"));
        // The storage returns under 0x00020001 with every handle renumbered. libgphoto2's folder
        // follows the ID, as store_00020001.
        const auto renumbered = peer.restoreStorage(0x00020001, true);
        QVERIFY(camera->waitForEvent(GP_EVENT_UNKNOWN, "StoreAdded"));
        // Drops listings cached under the old storage, so the next listing asks the device.
        camera->forgetListings();
        QCOMPARE(camera->folders("/"), QStringList{"store_00020001"});
        QCOMPARE(camera->get("/store_00020001/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
        QVERIFY(got == toBytes(original.data));
        QVERIFY(!peer.hasObject(handle));
        // The same bytes are served under the new handle, and the old handle no longer exists.
        QVERIFY(peer.hasObject(renumbered.at(handle)));
        return;
    }
    QCOMPARE(camera->get(folder, "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got), GP_OK);
    if (change == "short") {
        // The short data phase gives 2000 of the 3000 listed bytes, and libgphoto2 still reports
        // GP_OK.
        QCOMPARE(got, toBytes(original.data).left(2000));
        return;
    }
    // Old bytes, then new ones, over the length first announced.
    QCOMPARE(got.size(), 3000);
    QCOMPARE(got.left(1500), toBytes(original.data).left(1500));
    // mid(1500, 1500) takes bytes 1500 to 2999 of the 4000-byte new object, the part that was
    // spliced into the old length.
    QCOMPARE(got.mid(1500), toBytes(changed).mid(1500, 1500));
}

void TestPtpIpPeer::servesOneClientAfterAnother()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    // Each camera is destroyed at the end of its iteration, ending its session before the next one
    // opens, so three sessions are counted.
    for (int i = 0; i < 3; ++i) {
        auto camera = openCamera(peer);
        QVERIFY(camera);
        QCOMPARE(camera->files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});
    }
    QCOMPARE(peer.sessionsOpened(), 3);
}

// Over USB the first host's claim on the device keeps others out until it
// lets go, and the session it opened outlives it; over PTP/IP the newer
// client takes over.
void TestPtpIpPeer::secondHostWaitsForTheFirst()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    auto first = openCamera(peer);
    QVERIFY(first);
    QCOMPARE(first->files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});

    // Built directly rather than through openCamera, so that a failed init can be checked and
    // retried on the same object.
    GpCamera second(m_abilities, m_ports, peer);
    const int opened = second.init();
    if (peer.transport() == PtpIpPeer::Transport::Usb) {
        QCOMPARE(opened, GP_ERROR_IO_USB_CLAIM);
        QCOMPARE(first->files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});
        first.reset(); // exits: closes its session and lets go
        QCOMPARE(second.init(), GP_OK);
    } else {
        QCOMPARE(opened, GP_OK);
    }
    QCOMPARE(second.files(Store + "/DCIM/100APPLE"), QStringList{"IMG_0001.JPG"});
    // Two sessions in both cases: over USB the second opens only after the first has ended; over
    // PTP/IP it opens while the first camera still exists.
    QCOMPARE(peer.sessionsOpened(), 2);
}

void TestPtpIpPeer::stopEndsTheClientsSession()
{
    PtpIpPeer peer;
    peer.addFile("DCIM/100APPLE", PtpIpPeer::patternFile("IMG_0001.JPG", 1000, 1));
    QVERIFY(peer.start());
    auto camera = openCamera(peer);
    QVERIFY(camera);
    QVERIFY(peer.waitForSession(std::chrono::seconds(10)));

    // stop ends the session at once: sessionOpen is false right after, without polling, and the
    // next download fails.
    peer.stop();
    QVERIFY(!peer.sessionOpen());
    QByteArray got;
    QVERIFY(camera->get(Store + "/DCIM/100APPLE", "IMG_0001.JPG", GP_FILE_TYPE_NORMAL, &got) < GP_OK);
}

// Runs the tests without a GUI application. The class is declared in this .cpp, so its moc output
// is included here.
QTEST_GUILESS_MAIN(TestPtpIpPeer)
#include "tst_ptpippeer.moc"
