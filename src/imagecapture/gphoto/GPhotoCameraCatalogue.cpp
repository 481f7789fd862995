#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include <QSet>

#include <cstdlib>

// The catalogue: the walk over the device's folders that finds its files,
// on the camera's worker.

namespace ic::gphoto {

namespace {

// The storage a locked or untrusted iPhone shows in place of its photos.
const QString LockedStorage = QStringLiteral("store_feedface");

} // namespace

// One pass over the device's folders: every path seen (what is not seen has
// left the device), and the storage folders at the root.
struct GPhotoCamera::Walk {
    QSet<QString> seen;
    QStringList storages;
    // How many objects (files and folders, storages left out) the library
    // listed: a device may hold more than it can show.
    qint64 listedObjects = 0;
    // The result of the first call that failed in a way that may have left
    // the session out of step: the walk stops there, and what it did not see
    // is not known to have left the device.
    std::optional<int> broken;

    bool failedUncleanly(const Session &s, int result)
    {
        if (result >= GP_OK || !s.isPtp || endedCleanly(result, s.context.lastMessage()))
            return false;
        broken = result;
        return true;
    }
};

void GPhotoCamera::synchronise()
{
    if (!worker().session)
        return;
    Walk walk;
    walkFolder(walk, QStringLiteral("/"), nullptr);
    if (walk.broken) {
        // Once more, on a new session: a connection that fell out of step
        // must not leave the user with part of the device's files.
        keepSessionAfter(*walk.broken, "reading the catalogue");
        if (!ensureSession()) {
            walk = {};
            walkFolder(walk, QStringLiteral("/"), nullptr);
            if (walk.broken)
                keepSessionAfter(*walk.broken, "reading the catalogue");
        }
    }
    if (walk.broken || !worker().session) {
        qCWarning(lcDevice).noquote() << "could not read every file of" << quotedForLog(m_identity.persistentId)
                            << resultText(walk.broken.value_or(GP_ERROR_IO));
        {
            auto catalogue = lockCatalogue();
            // What was read is shown, and nothing is taken away for not being
            // seen; the loading ends, and the error says the list is partial.
            if (!catalogue.isComplete())
                catalogue.complete();
        }
        // An unplugged device is reported as removed, not as unreadable.
        if (m_removed)
            return;
        const Error error{walk.broken.value_or(GP_ERROR_IO), tr("Not every file could be read from the device.")};
        notifyDelegate([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
            d.didEncounterError(self, error);
        });
        return;
    }

    // A locked or untrusted iPhone shows no storage, or only an empty stand-in.
    // The driver lists a made-up storage folder when the device has none, so
    // the device's own storage list decides where it can be had.
    bool locked = false;
    Session &s = *worker().session;
    if (s.isPtp) {
        QStringList storages = walk.storages;
        CameraStorageInformation *info = nullptr;
        int count = 0;
        if (inLibrary([&] { return gp_camera_get_storageinfo(s.camera, &info, &count, s.context.get()); }) >= GP_OK) {
            storages.clear();
            for (int i = 0; i < count; ++i) {
                if (info[i].fields & GP_STORAGEINFO_BASE)
                    storages.append(QString::fromUtf8(info[i].basedir).remove(0, 1));
            }
            free(info);
        }
        s.context.clear();
        locked = std::none_of(storages.begin(), storages.end(),
                              [](const QString &storage) { return storage != LockedStorage; });
    }

    const qint64 unlisted = s.isPtp && !locked ? objectsNotListed(walk.listedObjects) : 0;

    auto catalogue = lockCatalogue();
    CameraItemList removed;
    for (const auto &item : catalogue.items()) {
        QString path;
        if (auto file = std::dynamic_pointer_cast<GPhotoFile>(item))
            path = file->path();
        else if (auto folder = std::dynamic_pointer_cast<GPhotoFolder>(item))
            path = folder->path();
        if (!walk.seen.contains(path))
            removed.push_back(item);
    }
    catalogue.remove(removed);
    m_locked = locked;
    if (!locked && !catalogue.isComplete())
        catalogue.complete();
    if (unlisted > 0) {
        // Never silently invisible: they are named by count, and no request
        // of ours touches them (a delete names the object it read).
        qCWarning(lcDevice).noquote() << quotedForLog(m_identity.persistentId) << "holds" << unlisted
                            << "objects that libgphoto2 does not list, such as a second file under one name";
        const Error error{GP_ERROR_FILE_EXISTS,
                          unlisted == 1 ? tr("One file on the device could not be listed, such as a second file with "
                                             "the same name in a folder. It was left on the device.")
                                        : tr("%1 files on the device could not be listed, such as a second file with "
                                             "the same name in a folder. They were left on the device.")
                                              .arg(unlisted)};
        notifyDelegate([error](DeviceDelegate &d, const std::shared_ptr<CameraDevice> &self) {
            d.didEncounterError(self, error);
        });
    }
}

// The device's own count of its objects, less those the walk listed. One
// request, whose answer is read back from the library's log.
qint64 GPhotoCamera::objectsNotListed(qint64 listed)
{
    Session &s = *worker().session;
    if (!s.opcode())
        return 0;
    LogTap tap(LogTap::Depth::Data, std::chrono::steady_clock::now() + 10s);
    if (!tap.listening())
        return 0;
    const PtpAnswer answer = s.ask(&tap, PtpGetObjectHandles, {PtpAllObjects, 0, 0}).answer;
    // The count leads the handles, so a hex dump that shows only the start of
    // a long list still tells it.
    if (answer.data.size() < 4)
        return 0;
    const auto count = qint64(std::uint8_t(answer.data[0]) | std::uint8_t(answer.data[1]) << 8
                              | std::uint8_t(answer.data[2]) << 16 | std::uint32_t(std::uint8_t(answer.data[3])) << 24);
    return std::max<qint64>(0, count - listed);
}

std::shared_ptr<GPhotoFile> GPhotoCamera::makeFile(const QString &folderPath, const QString &name,
                                                   const std::shared_ptr<CameraFolder> &folder, int *broken)
{
    Session &s = *worker().session;
    CameraFileInfo info{};
    FileFacts facts;
    facts.folderPath = folderPath;
    facts.name = name;
    QString mime;
    const int asked = inLibrary([&] {
        return gp_camera_file_get_info(s.camera, folderPath.toUtf8().constData(), name.toUtf8().constData(), &info,
                                       s.context.get());
    });
    // Facts that never arrived are not an empty, undated file.
    if (asked < GP_OK && s.isPtp && !endedCleanly(asked, s.context.lastMessage())) {
        *broken = asked;
        return nullptr;
    }
    if (asked >= GP_OK) {
        if (info.file.fields & GP_FILE_INFO_SIZE)
            facts.size = static_cast<qint64>(info.file.size);
        if (info.file.fields & GP_FILE_INFO_TYPE)
            mime = QString::fromUtf8(info.file.type);
        // The one date libgphoto2 hands out; 0 is its word for none (the PTP
        // driver's for an empty or unreadable date text). A date before 1970
        // is negative and as good as any other.
        if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime != 0)
            facts.creationDate = QDateTime::fromSecsSinceEpoch(info.file.mtime);
    }
    s.context.clear();
    facts.shownName = unnamedFileName(name, mime, worker().unnamedFiles + 1);
    if (facts.shownName)
        ++worker().unnamedFiles;
    facts.uti = utiFor(mime, facts.shownName.value_or(name));
    return std::make_shared<GPhotoFile>(std::static_pointer_cast<GPhotoCamera>(shared_from_this()), std::move(facts),
                                        folder);
}

bool GPhotoCamera::addFile(const QString &folderPath, const QString &name)
{
    const QString path = joinPath(folderPath, name);
    std::shared_ptr<CameraFolder> folder;
    {
        auto catalogue = lockCatalogue();
        if (catalogue.byPath().contains(path))
            return true;
        if (folderPath != QLatin1String("/")) {
            folder = std::dynamic_pointer_cast<CameraFolder>(catalogue.byPath().value(folderPath));
            if (!folder)
                return false;
        }
    }
    // The driver files an object it heard of by an event with the time it
    // was heard; asked afresh, it gives the dates of the device's info.
    Session &s = *worker().session;
    inLibrary([&] {
        return gp_filesystem_set_info_dirty(s.camera->fs, folderPath.toUtf8().constData(), name.toUtf8().constData(),
                                            s.context.get());
    });
    s.context.clear();
    int broken = GP_OK;
    auto file = makeFile(folderPath, name, folder, &broken);
    if (!file)
        return false; // read again with the whole catalogue
    auto catalogue = lockCatalogue();
    catalogue.byPath().insert(path, file);
    catalogue.add({file});
    return true;
}

void GPhotoCamera::walkFolder(Walk &walk, const QString &path, const std::shared_ptr<CameraFolder> &folder)
{
    Session &s = *worker().session;
    const QByteArray folderPath = path.toUtf8();

    CameraItemList added;
    if (folder) {
        walk.seen.insert(path);
        auto catalogue = lockCatalogue();
        if (!catalogue.byPath().contains(path)) {
            catalogue.byPath().insert(path, folder);
            added.push_back(folder);
        }
    }

    GPList files;
    const int listed =
        inLibrary([&] { return gp_camera_folder_list_files(s.camera, folderPath.constData(), files.list, s.context.get()); });
    if (listed >= GP_OK) {
        walk.listedObjects += gp_list_count(files.list);
        for (const QString &name : files.names()) {
            const QString filePath = joinPath(path, name);
            {
                auto catalogue = lockCatalogue();
                if (catalogue.byPath().contains(filePath)) {
                    walk.seen.insert(filePath);
                    continue;
                }
            }
            int broken = GP_OK;
            auto file = makeFile(path, name, folder, &broken);
            if (!file) {
                walk.broken = broken;
                break;
            }
            walk.seen.insert(filePath);
            auto catalogue = lockCatalogue();
            catalogue.byPath().insert(filePath, file);
            added.push_back(file);
        }
    } else {
        walk.failedUncleanly(s, listed);
    }
    {
        auto catalogue = lockCatalogue();
        catalogue.add(added);
    }
    if (walk.broken)
        return; // the session's message is kept for the renewal's log
    s.context.clear();

    GPList folders;
    const int found = inLibrary(
        [&] { return gp_camera_folder_list_folders(s.camera, folderPath.constData(), folders.list, s.context.get()); });
    if (found < GP_OK) {
        if (!walk.failedUncleanly(s, found))
            s.context.clear();
        return; // this folder's subfolders are out of reach; the walk goes on elsewhere
    }
    for (const QString &name : folders.names()) {
        if (path == QLatin1String("/") && name.startsWith(QLatin1String("store_")))
            walk.storages.append(name);
        else
            ++walk.listedObjects;
        const QString childPath = joinPath(path, name);
        std::shared_ptr<CameraFolder> child;
        {
            auto catalogue = lockCatalogue();
            child = std::dynamic_pointer_cast<CameraFolder>(catalogue.byPath().value(childPath));
        }
        if (!child)
            child = std::make_shared<GPhotoFolder>(childPath, folder);
        walkFolder(walk, childPath, child);
        if (walk.broken)
            return;
    }
}

} // namespace ic::gphoto
