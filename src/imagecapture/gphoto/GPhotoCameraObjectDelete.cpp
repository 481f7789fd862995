#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include <QDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The checked delete of one PTP object. It goes from the device only as the
// very object whose bytes were saved, and only once the device itself, asked
// right before, shows that object as it was saved: the same name, dates and
// size, and nothing past the saved end. libgphoto2's file API names files by
// folder and name and would look the name up in its own cache, which events,
// renumbered handles and names that look alike put out of step with the
// device; where a name is not found, the library sends "every object". So the
// delete names the handle the download read, and the checks go to the device
// through the driver's raw-operation setting, whose answers are read back
// from the library's log (PtpLog.h).

namespace ic::gphoto {

namespace {

QString changedText()
{
    return tr("The file on the device is no longer the one that was saved, so it was kept on the device.");
}

QString longerText()
{
    return tr("The file on the device is longer than the saved copy, so it was kept on the device.");
}

QString notWholeText()
{
    return tr("It could not be made sure that the saved copy is whole, so the file was kept on the device.");
}

QString uncheckedText()
{
    return tr("The device could not be asked about the file in time, so it was kept on the device.");
}

QString refusedText()
{
    return tr("The device refused to delete the file.");
}

std::uint64_t le64(const QByteArray &b)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | std::uint8_t(b[i]);
    return value;
}

// The sockets of this process connected to a network device: its host, at
// its command or event port.
std::vector<int> socketsTo(const QString &port)
{
    // "ptpip:HOST[:PORT[:EVENTPORT]]", 15740 by default.
    const QStringList parts = port.split(u':');
    std::vector<int> found;
    if (parts.size() < 2)
        return found;
    const QString host = parts.at(1);
    QList<quint16> ports;
    for (qsizetype i = 2; i < parts.size(); ++i)
        ports.append(parts.at(i).toUShort());
    if (ports.isEmpty())
        ports.append(15740);
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int fd = entry.toInt(&ok);
        if (!ok)
            continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        quint16 peerPort = 0;
        if (peer.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<sockaddr_in *>(&peer);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            peerPort = ntohs(in->sin_port);
        } else if (peer.ss_family == AF_INET6) {
            const auto *in = reinterpret_cast<sockaddr_in6 *>(&peer);
            inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            peerPort = ntohs(in->sin6_port);
        } else {
            continue;
        }
        if (host == QLatin1String(text) && ports.contains(peerPort))
            found.push_back(fd);
    }
    return found;
}

} // namespace


GPhotoCamera::DeleteStep GPhotoCamera::deletePtpObject(Session &s, const std::shared_ptr<GPhotoFile> &file,
                                                       std::chrono::steady_clock::time_point deadline)
{
    std::optional<GPhotoFile::ReadObject> read;
    {
        auto catalogue = lockCatalogue();
        read = file->readObject(catalogue);
    }
    if (!read || read->handle == 0 || read->handle == PtpAllObjects)
        return DeleteStep::kept(
            tr("It could not be told which file on the device was saved, so the file was kept on the device."));
    const quint32 handle = read->handle;
    if (!s.opcode()) {
        qCWarning(lcDevice).noquote() << "this driver cannot send an operation of its own; kept" << quotedForLog(file->path());
        return DeleteStep::kept(tr("This device cannot be asked about a single file, so it was kept on the device."));
    }

    // The library is listened to, and so held alone, only while the device
    // is asked: not while a delete that may never be answered is under way.
    std::optional<LogTap> tap(std::in_place, LogTap::Depth::Data, deadline);
    if (!tap->listening())
        return DeleteStep::kept(uncheckedText());
    auto ask = [&](std::uint16_t code, std::initializer_list<quint32> params) {
        return s.ask(tap ? &*tap : nullptr, code, params);
    };
    auto withHandle = [handle](DeleteStep step) {
        step.handle = handle;
        return step;
    };

    // The object as the device has it now.
    const Session::Exchange asked = ask(PtpGetObjectInfo, {handle});
    if (!asked.answered())
        return DeleteStep::kept(notProperAnswerText(), true);
    if (asked.answer.response == PtpInvalidObjectHandle)
        return DeleteStep::kept(tr("The device no longer has the file that was saved, so nothing was deleted."));
    const auto info = asked.ok() ? parseObjectInfo(asked.answer.data) : std::nullopt;
    if (!info) {
        qCWarning(lcDevice).noquote() << "the device did not tell what object" << Qt::hex << handle << "is, answering"
                            << asked.answer.response.value_or(0);
        return DeleteStep::kept(uncheckedText());
    }
    const FileFacts &facts = file->facts();
    const std::int64_t deviceTime = ptpDateSeconds(info->modificationDate) != 0 ? ptpDateSeconds(info->modificationDate)
                                                                                : ptpDateSeconds(info->captureDate);
    // A date the library could not read for the list is none to compare.
    const bool datesDiffer = facts.creationDate && facts.creationDate->toSecsSinceEpoch() != deviceTime;
    const bool storageDiffers = read->storage && *read->storage != info->storageId;
    if (!sameShownName(facts.name, info->name) || datesDiffer || storageDiffers) {
        qCWarning(lcDevice).noquote() << "object" << QString::number(handle, 16) << "is now" << info->name
                                      << info->modificationDate << "; saved was" << quotedForLog(file->path());
        return DeleteStep::kept(changedText());
    }
    qint64 deviceSize = info->size;
    if (info->size == PtpAllObjects) {
        // 4 GiB or more: an MTP device tells the size in 64 bits.
        const Session::Exchange big = ask(PtpGetObjectPropValue, {handle, 0xDC04});
        if (!big.answered())
            return DeleteStep::kept(notProperAnswerText(), true);
        if (big.ok() && big.answer.data.size() == 8) {
            deviceSize = qint64(le64(big.answer.data));
        } else {
            // A device that tells no size of its own and reads no parts
            // sends such a file in one data phase, whose end it marks itself:
            // what was saved is the object as it sent it, and that is the
            // size to go by. One that reads parts was read in them, up to a
            // size it never told.
            const Session::Exchange parts = ask(PtpGetPartialObject, {handle, 0, 1});
            if (!parts.answered())
                return DeleteStep::kept(notProperAnswerText(), true);
            if (parts.answer.response != PtpOperationNotSupported || read->bytes <= qint64(PtpAllObjects))
                return DeleteStep::kept(tr("This file is 4 GB or larger and the device cannot tell its exact size, "
                                           "so it was kept on the device."));
            deviceSize = read->bytes;
        }
    }
    if (deviceSize != read->bytes || (facts.size != UnknownObjectSize && facts.size != deviceSize)) {
        qCWarning(lcDevice).noquote() << "object" << Qt::hex << handle << Qt::dec << "holds" << deviceSize << "bytes, listed"
                            << facts.size << ", saved" << read->bytes;
        return DeleteStep::kept(
            tr("The file on the device is not the size of the saved copy, so it was kept on the device."));
    }
    // The saved end is the device's end, with the same bytes before it:
    // a device that tells a size smaller than what it holds is read only up
    // to that size, and an object changed while it was read ends otherwise.
    // One read of the last bytes and one more shows both.
    if (read->bytes < qint64(PtpAllObjects) && !read->tail.isEmpty()) {
        const auto tailLength = quint32(read->tail.size());
        const auto tailStart = quint32(read->bytes) - tailLength;
        Session::Exchange end = ask(PtpGetPartialObject, {handle, tailStart, tailLength + 1});
        if (end.answer.response == PtpInvalidParameter) {
            // A device may refuse a read that runs past the end instead of
            // cutting it short: the last bytes, then the end itself.
            end = ask(PtpGetPartialObject, {handle, tailStart, tailLength});
            if (end.ok()) {
                const Session::Exchange past = ask(PtpGetPartialObject, {handle, quint32(read->bytes), 1});
                if (!past.answered())
                    return DeleteStep::kept(notProperAnswerText(), true);
                if (past.ok() && !past.answer.data.isEmpty())
                    return DeleteStep::kept(longerText());
                if (!past.ok() && past.answer.response != PtpInvalidParameter)
                    return DeleteStep::kept(notWholeText());
            }
        }
        if (!end.answered())
            return DeleteStep::kept(notProperAnswerText(), true);
        if (end.ok()) {
            if (end.answer.data.size() > read->tail.size())
                return DeleteStep::kept(longerText());
            if (end.answer.data != read->tail) {
                qCWarning(lcDevice).noquote() << "the last bytes of object" << Qt::hex << handle << "differ from the saved copy of"
                                    << quotedForLog(file->path());
                return DeleteStep::kept(changedText());
            }
        } else if (end.answer.response != PtpOperationNotSupported) {
            // Without partial reads the download was one GetObject, which
            // sends the whole object as the device has it.
            return DeleteStep::kept(notWholeText());
        }
    }

    // The delete itself, of this object and no other.
    if (s.transport == PtpTransport::Usb) {
        // The driver's result tells an OK from a refusal and from a broken
        // exchange; the device's own code is only for the log.
        tap.reset();
        const Session::Exchange deleted = ask(PtpDeleteObject, {handle});
        if (deleted.result == GP_ERROR_TIMEOUT || deleted.result == GP_ERROR_IO
            || (deleted.result <= GP_ERROR_IO_SUPPORTED_SERIAL && deleted.result >= GP_ERROR_IO_LOCK))
            return withHandle({DeleteStep::Outcome::Unknown, notProperAnswerText(), true, handle});
        if (deleted.result < GP_OK) {
            qCWarning(lcDevice).noquote() << "the device refused to delete" << quotedForLog(file->path()) << resultText(deleted.result);
            return DeleteStep::kept(refusedText());
        }
        tap.emplace(LogTap::Depth::Data, deadline);
        if (!tap->listening())
            return withHandle({DeleteStep::Outcome::Unknown, uncheckedText(), false, handle});
        const LibraryCall call;
        gp_filesystem_delete_file_noop(s.camera->fs, facts.folderPath.toUtf8().constData(),
                                       facts.name.toUtf8().constData(), s.context.get());
        s.context.clear();
    } else {
        // Over PTP/IP the driver's raw-operation setting waits for a data
        // phase that a delete never has, and then for a second answer. The
        // library's own delete is used, and the request it is about to send
        // is checked first: one for any other object cuts the connection
        // before it goes out.
        if (socketsTo(m_address.port).empty())
            return DeleteStep::kept(uncheckedText());
        bool sent = false;
        bool cut = false;
        tap->watch([&](const LogLine &line) {
            const auto request = line.level == GP_LOG_DEBUG ? ptpRequestIn(line.text) : std::nullopt;
            if (!request || request->code != PtpDeleteObject)
                return false;
            if (!request->params.empty() && request->params.front() == handle) {
                sent = true;
                return false;
            }
            cut = true;
            for (const int fd : socketsTo(m_address.port))
                ::shutdown(fd, SHUT_RDWR);
            return false;
        });
        tap->clear();
        {
            const LibraryCall call;
            gp_camera_file_delete(s.camera, facts.folderPath.toUtf8().constData(), facts.name.toUtf8().constData(),
                                  s.context.get());
        }
        s.context.clear();
        tap->watch({});
        if (cut) {
            qCWarning(lcDevice).noquote() << "libgphoto2 was about to delete another object than" << Qt::hex << handle
                                << "for" << quotedForLog(file->path()) << "; the connection was cut before";
            return DeleteStep::kept(
                tr("The device's files changed while the file was being deleted, so it was kept on the device."), true);
        }
        if (!sent)
            return DeleteStep::kept(changedText());
        const PtpAnswer answer = ptpAnswerIn(tap->lines(), s.transport);
        if (!answer.response)
            return withHandle({DeleteStep::Outcome::Unknown, notProperAnswerText(), true, handle});
        if (answer.response != PtpOk) {
            qCWarning(lcDevice).noquote() << "the device refused to delete" << quotedForLog(file->path()) << "answering" << Qt::hex
                                << *answer.response;
            return DeleteStep::kept(refusedText());
        }
    }

    // An OK is not yet a delete: some devices answer OK and keep the object.
    const Session::Exchange after = ask(PtpGetObjectInfo, {handle});
    if (after.answer.response == PtpInvalidObjectHandle)
        return withHandle({DeleteStep::Outcome::Deleted, {}, false, handle});
    if (after.ok()) {
        qCWarning(lcDevice).noquote() << "the device answered OK to deleting" << quotedForLog(file->path()) << "but still holds object"
                            << Qt::hex << handle;
        return DeleteStep::kept(tr("The device reported the file deleted but still holds it."));
    }
    if (!after.answered())
        return withHandle({DeleteStep::Outcome::Unknown, notProperAnswerText(), true, handle});
    return withHandle(
        {DeleteStep::Outcome::Unknown, tr("The device did not confirm that the file was deleted."), false, handle});
}
} // namespace ic::gphoto
