#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include "imagecapture/SafeFileWriter.h"

#include <QRegularExpression>

#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>

// Downloads: a file streamed from the device into a SafeFileWriter, and the
// rules for sizes a PTP device cannot vouch for.

namespace ic::gphoto {

namespace {

constexpr qint64 UnknownSize = UnknownObjectSize;
// Bytes asked for at a time when a file is read in parts. libgphoto2 reads a
// file of more than 1 MiB in parts of 1 MiB, an operation and a round trip
// each; larger parts cost a phone's link less, and the buffer's pages are
// only touched as far as the part goes.
constexpr quint64 ReadPart = 16 << 20;
// From this size on libgphoto2 would read the file in parts itself.
constexpr qint64 LibraryPart = 1 << 20;

QString tooLargeText()
{
    return tr("This file is 4 GB or larger and could not be read whole from this device. It was kept on the device.");
}

QString listedEmptyText()
{
    return tr("The device lists this file as empty, and it could not be read to make sure. It was kept on the device.");
}

QString readFailedText()
{
    return tr("The file could not be read from the device. It was kept on the device.");
}

// A large file's pages are handed to the disk while the rest still arrives,
// so that the flush before the rename has little left to wait for.
constexpr qint64 WritebackChunk = 8 << 20;

// How many of the last bytes saved a delete compares with the device's.
constexpr qsizetype TailLength = 256;

// Where a partial read lands. libgphoto2 copies into the caller's buffer as
// many bytes as the device sent, whatever was asked for; this buffer
// reserves all that one data phase can carry (its length is 32 bits), so a
// device that sends more than asked cannot write past it. Only the pages
// written to take memory. One per worker thread, kept from download to
// download, so that its pages are not faulted in again for every file.
class PartBuffer {
public:
    PartBuffer()
    {
        void *map = ::mmap(nullptr, Reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
        m_data = map == MAP_FAILED ? nullptr : static_cast<char *>(map);
    }
    ~PartBuffer()
    {
        if (m_data)
            ::munmap(m_data, Reserve);
    }
    PartBuffer(const PartBuffer &) = delete;
    PartBuffer &operator=(const PartBuffer &) = delete;

    static PartBuffer &forThisThread()
    {
        thread_local PartBuffer buffer;
        return buffer;
    }

    // Null when the address space could not be reserved.
    char *data() const { return m_data; }

    // Gives back what a device wrote past the largest part asked for.
    void trim()
    {
        if (m_data)
            ::madvise(m_data + ReadPart, Reserve - ReadPart, MADV_DONTNEED);
    }

private:
    static constexpr size_t Reserve = size_t(1) << 32;
    char *m_data = nullptr;
};

struct DownloadSink {
    SafeFileWriter *writer = nullptr;
    std::optional<Error> error = {};
    qint64 written = 0;
    qint64 handedToDisk = 0;
    bool keepTail = false;
    QByteArray tail;

    void noteTail(const char *data, qsizetype length)
    {
        if (length >= TailLength) {
            // Into the buffer of the block before: no allocation per block.
            tail.resize(TailLength);
            std::memcpy(tail.data(), data + length - TailLength, TailLength);
            return;
        }
        tail.append(data, length);
        if (tail.size() > TailLength)
            tail.remove(0, tail.size() - TailLength);
    }
};

int writeToSink(void *priv, unsigned char *data, uint64_t *len)
{
    auto *sink = static_cast<DownloadSink *>(priv);
    if (sink->error)
        return GP_ERROR_IO_WRITE;
    if (auto error = sink->writer->write(reinterpret_cast<const char *>(data), static_cast<qint64>(*len))) {
        sink->error = error;
        return GP_ERROR_IO_WRITE;
    }
    sink->written += static_cast<qint64>(*len);
    if (sink->keepTail)
        sink->noteTail(reinterpret_cast<const char *>(data), static_cast<qsizetype>(*len));
    if (sink->written - sink->handedToDisk >= WritebackChunk) {
        ::sync_file_range(sink->writer->fd(), sink->handedToDisk, sink->written - sink->handedToDisk,
                          SYNC_FILE_RANGE_WRITE);
        sink->handedToDisk = sink->written;
    }
    return GP_OK;
}

} // namespace

std::optional<bool> GPhotoCamera::readsInParts(const std::shared_ptr<GPhotoFile> &file, quint64 offset,
                                               std::optional<Error> *error)
{
    Session &s = *worker().session;
    PartBuffer &buffer = PartBuffer::forThisThread();
    if (!buffer.data()) {
        *error = Error{ENOMEM, readFailedText()};
        return std::nullopt;
    }
    uint64_t size = 1;
    const LibraryCall call;
    const int result = gp_camera_file_read(s.camera, file->facts().folderPath.toUtf8().constData(),
                                           file->facts().name.toUtf8().constData(), GP_FILE_TYPE_NORMAL, offset,
                                           buffer.data(), &size, s.context.get());
    if (result >= GP_OK) {
        if (size > 1)
            buffer.trim();
        s.context.clear();
        return true;
    }
    if (result == GP_ERROR_NOT_SUPPORTED) {
        s.context.clear();
        return false;
    }
    qCWarning(lcDevice).noquote() << "could not read a part of" << quotedForLog(file->path()) << resultText(result)
                        << s.context.lastMessage();
    keepSessionAfter(result, "reading a part of a file");
    *error = Error{result, readFailedText()};
    return std::nullopt;
}

void GPhotoCamera::download(const std::shared_ptr<GPhotoFile> &file, const DownloadOptions &options,
                            const DownloadCompletion &completion)
{
    const RequestUse use(*this);
    if (auto error = ensureSession())
        return completion({}, error);
    {
        auto catalogue = lockCatalogue();
        if (catalogue.byPath().value(file->path()) != file)
            return completion({}, Error{GP_ERROR_FILE_NOT_FOUND, tr("The file is no longer on the device.")});
    }

    // The size the device lists decides how the file can be read whole, and
    // whether what arrived can be known to be all of it.
    // A folder camera's sizes are the filesystem's own; a PTP device's are
    // 32-bit and sometimes not yet known.
    const bool ptp = worker().session->isPtp;
    const qint64 listed = file->facts().size;
    if (ptp && listed == 0) {
        // libgphoto2 hands out nothing for an object listed as empty, and
        // lets no part of it be read: a video the device has not measured
        // yet would be copied empty and look complete.
        qCWarning(lcDevice).noquote() << quotedForLog(file->path()) << "is listed as empty; kept on the device";
        return completion({}, Error{GP_ERROR_NOT_SUPPORTED, listedEmptyText()});
    }
    bool inParts = false;
    if (ptp && listed >= UnknownSize) {
        // At 4 GiB and more, libgphoto2 reads the whole object only through a
        // single GetObject over USB (its PTP/IP reader keeps the low 32 bits
        // of the length) or, where the device offers 64-bit partial reads and
        // has told the true size, part by part. With the size unknown, a
        // device that offers partial reads is read for exactly 0xFFFFFFFF
        // bytes: never whole.
        std::optional<Error> error;
        const auto parts = readsInParts(file, listed == UnknownSize ? 0 : quint64(UnknownSize) + 1, &error);
        if (!parts)
            return completion({}, error);
        inParts = listed > UnknownSize && *parts;
        const bool whole = inParts || (!*parts && !worker().session->isNetwork);
        if (!whole) {
            qCWarning(lcDevice).noquote() << quotedForLog(file->path()) << "is 4 GiB or larger and cannot be read whole here; listed size"
                                << listed;
            return completion({}, Error{GP_ERROR_NOT_SUPPORTED, tooLargeText()});
        }
    }

    Session &s = *worker().session;
    auto writerOwner = std::make_unique<SafeFileWriter>();
    SafeFileWriter &writer = *writerOwner;
    if (auto error = writer.open(options.downloadsDirectory, options.saveAsFilename))
        return completion({}, error);

    // A run that deletes needs to know which object the device read, so that
    // the delete names that one and no other. libgphoto2 names it only in the
    // request it logs: the log is listened to until that request goes out,
    // and not while the data comes.
    {
        auto catalogue = lockCatalogue();
        file->readObject(catalogue).reset();
    }
    std::optional<LogTap> tap;
    std::optional<quint32> readHandle;
    if (ptp && options.deleteAfterwards) {
        tap.emplace(LogTap::Depth::Requests,
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(m_deleteTimeLimit.load()));
        tap->watch([&readHandle](const LogLine &line) {
            const auto request = line.level == GP_LOG_DEBUG ? ptpRequestIn(line.text) : std::nullopt;
            if (!request || request->params.empty()
                || (request->code != PtpGetObject && request->code != PtpGetPartialObject
                    && request->code != PtpGetPartialObject64))
                return false;
            readHandle = request->params.front();
            return true;
        });
        if (!tap->listening())
            qCWarning(lcDevice).noquote() << "could not listen for the object" << quotedForLog(file->path())
                                << "is read from; it will be kept on the device";
    }

    // The driver streams the file through the handler into the writer, which
    // hashes it on the way: a large video never sits in memory.
    DownloadSink sink;
    sink.writer = &writer;
    sink.keepTail = tap.has_value();
    const QByteArray folder = file->facts().folderPath.toUtf8();
    const QByteArray name = file->facts().name.toUtf8();
    int result = GP_OK;
    // A file past libgphoto2's own part size is read in parts of ours where
    // the device offers partial reads; a file of 4 GiB and more only so.
    PartBuffer *buffer = nullptr;
    if (inParts || (ptp && listed > LibraryPart && listed < UnknownSize))
        buffer = &PartBuffer::forThisThread();
    bool partsRead = buffer && buffer->data();
    if (inParts && !partsRead)
        return completion({}, Error{ENOMEM, readFailedText()});
    std::optional<uint64_t> tooMuch;
    {
        const LibraryCall call;
        for (quint64 offset = 0; partsRead && offset < quint64(listed);) {
            const uint64_t asked = std::min<quint64>(ReadPart, quint64(listed) - offset);
            uint64_t size = asked;
            result = gp_camera_file_read(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL, offset,
                                         buffer->data(), &size, s.context.get());
            if (result == GP_ERROR_NOT_SUPPORTED && offset == 0 && !inParts) {
                // No partial reads here (refused before or by the device,
                // which then answered): the file is read whole.
                s.context.clear();
                result = GP_OK;
                partsRead = false;
                break;
            }
            if (result < GP_OK || size == 0)
                break;
            if (size > asked) {
                tooMuch = size;
                break;
            }
            writeToSink(&sink, reinterpret_cast<unsigned char *>(buffer->data()), &size);
            if (sink.error)
                break;
            offset += size;
        }
        if (!partsRead) {
            CameraFileHandler handler{};
            handler.write = &writeToSink;
            GPFile target(&handler, &sink);
            result = gp_camera_file_get(s.camera, folder.constData(), name.constData(), GP_FILE_TYPE_NORMAL,
                                        target.file, s.context.get());
        }
        tap.reset();
    }
    if (tooMuch) {
        buffer->trim();
        // The exchange itself ended in step; its data cannot be the part.
        writer.abandon();
        qCWarning(lcDevice).noquote() << "the device sent" << *tooMuch << "bytes of" << quotedForLog(file->path())
                            << "for a part of at most" << ReadPart << "bytes";
        return completion({}, Error{GP_ERROR_CORRUPTED_DATA, notProperAnswerText()});
    }
    if (sink.error) {
        writer.abandon();
        // The rest of the object may still be on its way.
        keepSessionAfter(GP_ERROR_IO_WRITE, "saving a file");
        if (worker().session)
            worker().session->context.clear();
        return completion({}, sink.error);
    }
    if (result < GP_OK) {
        writer.abandon();
        qCWarning(lcDevice).noquote() << "could not read" << quotedForLog(file->path()) << resultText(result)
                            << s.context.lastMessage();
        if (!keepSessionAfter(result, "reading a file"))
            return completion({}, Error{result, notProperAnswerText()});
        // Removed on the device since it was listed: during a transfer the
        // device's events wait until it pauses (pollEvents()).
        if (result == GP_ERROR && s.context.lastMessage() == QLatin1String("PTP Invalid Object Handle"))
            return completion({}, Error{GP_ERROR_FILE_NOT_FOUND, tr("The file is no longer on the device.")});
        return completion({}, s.context.error(result, tr("The file could not be read from the device.")));
    }
    if ((ptp && listed == UnknownSize && sink.written <= UnknownSize) || (partsRead && sink.written != listed)) {
        // Whatever arrived, it cannot be shown to be all of the file.
        writer.abandon();
        qCWarning(lcDevice).noquote() << quotedForLog(file->path()) << "arrived with" << sink.written << "bytes; listed size" << listed;
        return completion({}, Error{GP_ERROR_CORRUPTED_DATA, listed >= UnknownSize ? tooLargeText() : readFailedText()});
    }
    if (options.received && !options.deleteAfterwards) {
        // Nothing waits on this file's flush but its own completion: the
        // worker goes on to the next request while the saving thread ends it.
        options.received();
        return commitInBackground(std::move(writerOwner), completion);
    }
    DownloadResult downloaded;
    if (auto error = writer.commit(&downloaded))
        return completion({}, error);
    if (readHandle) {
        auto catalogue = lockCatalogue();
        std::optional<quint32> storage;
        static const QRegularExpression store(QStringLiteral("^/store_([0-9a-fA-F]{8})(/|$)"));
        if (const auto match = store.match(file->facts().folderPath); match.hasMatch())
            storage = match.captured(1).toUInt(nullptr, 16);
        file->readObject(catalogue) = GPhotoFile::ReadObject{*readHandle, storage, sink.written, sink.tail};
    }
    completion(downloaded, std::nullopt);
}

} // namespace ic::gphoto
