#include "imagecapture/SafeFileWriter.h"

#include "imagecapture/SerialQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ic {

namespace {

// Leaves room for "_NNN" and a temporary prefix within NAME_MAX (255 bytes).
constexpr int MaxNameBytes = 230;

Error errnoError(const QString &what, int err)
{
    return Error{err, what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(err))};
}

struct HashState {
    XXH3_state_t *state = XXH3_createState();
    HashState() { XXH3_64bits_reset(state); }
    ~HashState() { XXH3_freeState(state); }
    HashState(const HashState &) = delete;
    HashState &operator=(const HashState &) = delete;
};

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Hashes a descriptor's bytes from the start, without moving its offset.
std::optional<std::uint64_t> hashDescriptor(int fd, qint64 *size)
{
    HashState hash;
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.get(), 1 << 20, total);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        XXH3_64bits_update(hash.state, buffer.get(), static_cast<size_t>(n));
        total += n;
    }
    if (size)
        *size = total;
    return XXH3_64bits_digest(hash.state);
}

constexpr char TempPrefix[] = ".zelk-";
constexpr char TempSuffix[] = ".part";
constexpr int TempRandomLength = 6;

std::atomic<bool> unnamedFilesAllowed{true};
std::atomic<SafeFileWriter::Placing> placingForTests{SafeFileWriter::Placing::Native};

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

DownloadResult::FileIdentity identityOf(const struct stat &st)
{
    return {quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_ctim.tv_sec), qint64(st.st_ctim.tv_nsec)};
}

// Removes one temporary file of a killed writer; a live writer keeps its
// file locked until the file has its final name.
bool removeAbandonedFile(int dirFd, const char *name)
{
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The name may have moved on since it was opened: remove only the
        // file that is locked now.
        struct stat named;
        if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino)
            removed = ::unlinkat(dirFd, name, 0) == 0;
    }
    ::close(fd);
    return removed;
}

int removeAbandonedFilesAt(int dirFd, int depth)
{
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        // A destination may hold 100,000 files: most names fail on their
        // first bytes, without being decoded, and at the last level an entry
        // of any other name needs no look at what it is.
        const bool temporary = std::strncmp(name, TempPrefix, sizeof(TempPrefix) - 1) == 0
            && isTemporaryFileName(QFile::decodeName(name));
        if (!temporary && depth == 0)
            continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (folder) {
            if (depth > 0) {
                const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0)
                    removed += removeAbandonedFilesAt(sub, depth - 1);
            }
        } else if (temporary && removeAbandonedFile(::dirfd(dir), name)) {
            ++removed;
        }
    }
    ::closedir(dir);
    return removed;
}

} // namespace

bool isTemporaryFileName(const QString &fileName)
{
    const qsizetype prefix = sizeof(TempPrefix) - 1, suffix = sizeof(TempSuffix) - 1;
    if (fileName.size() != prefix + TempRandomLength + suffix || !fileName.startsWith(QLatin1String(TempPrefix))
        || !fileName.endsWith(QLatin1String(TempSuffix)))
        return false;
    for (qsizetype i = prefix; i < prefix + TempRandomLength; ++i) {
        const char16_t c = fileName.at(i).unicode();
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')))
            return false;
    }
    return true;
}

int removeAbandonedFiles(const QString &directory, int depth)
{
    if (directory.isEmpty())
        return 0;
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? 0 : removeAbandonedFilesAt(fd, depth);
}

QString safeFileName(const QString &deviceName)
{
    QString name;
    name.reserve(deviceName.size());
    for (qsizetype i = 0; i < deviceName.size(); ++i) {
        const QChar c = deviceName.at(i);
        const char16_t u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < deviceName.size() && deviceName.at(i + 1).isLowSurrogate()) {
            name.append(c).append(deviceName.at(++i));
            continue;
        }
        // A lone surrogate has no encoding on disk: it would be saved under
        // another name than the one reported.
        if (u == u'/' || u == u'\\' || u < 0x20 || u == 0x7f || c.isSurrogate())
            name.append(u'_');
        else
            name.append(c);
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("ohne_namen");

    if (name.toUtf8().size() > MaxNameBytes) {
        const int dot = name.lastIndexOf(u'.');
        QString ext = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
        QString base = name.left(name.size() - ext.size());
        while (!base.isEmpty() && (base + ext).toUtf8().size() > MaxNameBytes)
            base.chop(base.size() > 1 && base.at(base.size() - 1).isLowSurrogate() ? 2 : 1);
        name = base + ext;
    }
    // Such a name is left to writers, whose killed files are removed by it.
    if (isTemporaryFileName(name))
        name = numberedFileName(name, 1);
    return name;
}

QString numberedFileName(const QString &fileName, int n)
{
    if (n <= 0)
        return fileName;
    const int dot = fileName.lastIndexOf(u'.');
    const QString suffix = QStringLiteral("_%1").arg(n);
    if (dot <= 0) // no extension, or a name such as ".profile"
        return fileName + suffix;
    return fileName.left(dot) + suffix + fileName.mid(dot);
}

std::optional<std::uint64_t> hashFile(const QString &path, qint64 *size)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto hash = hashDescriptor(fd, size);
    const int err = errno;
    ::close(fd);
    errno = err;
    return hash;
}

std::optional<Error> syncFolder(const QString &directory)
{
    if (directory.isEmpty())
        return Error{ENOENT, QCoreApplication::translate("Zelk", "No destination folder was given.")};
    const QString failedText = QCoreApplication::translate("Zelk", "Cannot save to %1").arg(directory);
    const int fd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errnoError(failedText, errno);
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        return errnoError(failedText, err);
    return std::nullopt;
}

struct SafeFileWriter::Private {
    QString directory;
    QString fileName;
    int dirFd = -1;
    int fd = -1;
    QByteArray tempName; // in dirFd; empty for an unnamed file
    qint64 written = 0;
    HashState hash;
    std::optional<std::uint64_t> rehashed; // set when the bytes were hashed from disk

    void drop()
    {
        // A temporary name goes before the descriptor (and with it the lock)
        // does, so no cleaner sees the file unlocked under its name.
        if (!tempName.isEmpty()) {
            ::unlinkat(dirFd, tempName.constData(), 0);
            tempName.clear();
        }
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (dirFd >= 0) {
            ::close(dirFd);
            dirFd = -1;
        }
    }

    // Gives the flushed file the name, never replacing what stands there.
    // 0, or the errno of the failure (EEXIST: the name is taken).
    int place(const QByteArray &name)
    {
        if (tempName.isEmpty()) {
            // An unnamed file gets its first name; /proc spares the
            // privilege that AT_EMPTY_PATH asks for.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
            if (::linkat(AT_FDCWD, self.constData(), dirFd, name.constData(), AT_SYMLINK_FOLLOW) == 0)
                return 0;
            if (errno != ENOENT || ::access("/proc/self/fd", X_OK) == 0)
                return errno;
            return ::linkat(fd, "", dirFd, name.constData(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
        const SafeFileWriter::Placing placing = placingForTests.load();
        if (placing == SafeFileWriter::Placing::Native) {
            if (::renameat2(dirFd, tempName.constData(), dirFd, name.constData(), RENAME_NOREPLACE) == 0) {
                tempName.clear();
                return 0;
            }
            if (errno != EINVAL && errno != ENOSYS)
                return errno;
        }
        // No no-replace rename here (FUSE, network file systems). A hard
        // link fails on a taken name instead of replacing what stands there.
        if (placing != SafeFileWriter::Placing::FolderLock) {
            if (::linkat(dirFd, tempName.constData(), dirFd, name.constData(), 0) == 0) {
                dropTemporaryName();
                return 0;
            }
            if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK)
                return errno;
        }
        return placeLocked(name);
    }

    // Neither no-replace renames nor hard links: the look and the rename
    // happen under the folder's lock, which every writer takes here, so no
    // other run can take the name in between.
    int placeLocked(const QByteArray &name)
    {
        while (::flock(dirFd, LOCK_EX) != 0) {
            if (errno != EINTR)
                return errno;
        }
        int err = 0;
        struct stat st;
        if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            err = EEXIST;
        else if (::renameat(dirFd, tempName.constData(), dirFd, name.constData()) != 0)
            err = errno;
        else
            tempName.clear();
        ::flock(dirFd, LOCK_UN);
        return err;
    }

    // After the file got its name by a link: the temporary name goes, but
    // only while it still names this very file.
    void dropTemporaryName()
    {
        struct stat named, own;
        if (::fstat(fd, &own) == 0 && ::fstatat(dirFd, tempName.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(named, own))
            ::unlinkat(dirFd, tempName.constData(), 0);
        tempName.clear();
    }

    // Whether a regular file at the name holds these bytes already; if so it
    // is flushed, since it now stands for the download.
    bool holdsSameBytes(const QByteArray &name, std::uint64_t hash)
    {
        const int existing = ::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (existing < 0)
            return false;
        struct stat st;
        qint64 size = -1;
        const bool same = ::fstat(existing, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == written
            && hashDescriptor(existing, &size) == hash && size == written && ::fdatasync(existing) == 0;
        ::close(existing);
        return same;
    }
};

SafeFileWriter::SafeFileWriter()
    : d(std::make_unique<Private>())
{
}

SafeFileWriter::~SafeFileWriter()
{
    abandon();
}

void SafeFileWriter::setUnnamedFilesAllowed(bool allowed)
{
    unnamedFilesAllowed = allowed;
}

void SafeFileWriter::setPlacing(Placing placing)
{
    placingForTests = placing;
}

bool removeSavedFile(const QString &directory, const DownloadResult &result)
{
    if (!result.newFile || !result.fileIdentity || result.savedFilename.isEmpty()
        || result.savedFilename.contains(u'/') || directory.isEmpty())
        return false;
    const int dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    const QByteArray name = QFile::encodeName(result.savedFilename);
    struct stat st;
    bool removed = false;
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
        && identityOf(st) == *result.fileIdentity)
        removed = ::unlinkat(dirFd, name.constData(), 0) == 0;
    ::close(dirFd);
    return removed;
}

std::optional<Error> SafeFileWriter::open(const QString &directory, const QString &fileName)
{
    abandon();
    d->directory = directory;
    d->fileName = safeFileName(fileName);
    d->written = 0;
    d->rehashed.reset();
    XXH3_64bits_reset(d->hash.state);

    // An empty folder name would silently mean the process's working folder.
    if (directory.isEmpty())
        return Error{ENOENT, QCoreApplication::translate("Zelk", "No destination folder was given.")};
    const QString failedText = QCoreApplication::translate("Zelk", "Cannot write to %1").arg(directory);
    d->dirFd = ::open(QFile::encodeName(directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->dirFd < 0)
        return errnoError(failedText, errno);

    if (unnamedFilesAllowed) {
        d->fd = ::openat(d->dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (d->fd >= 0)
            return std::nullopt;
        // Only a file system without unnamed files takes the named path.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            const int err = errno;
            abandon();
            return errnoError(failedText, err);
        }
    }

    // mkostemps() takes no folder descriptor, so the random part is made here.
    QByteArray name;
    for (int attempt = 0; attempt < 100; ++attempt) {
        static constexpr char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        name = TempPrefix;
        for (int i = 0; i < TempRandomLength; ++i)
            name += Letters[QRandomGenerator::global()->bounded(62)];
        name += TempSuffix;
        d->fd = ::openat(d->dirFd, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (d->fd >= 0 || errno != EEXIST)
            break;
    }
    if (d->fd < 0) {
        const int err = errno;
        abandon();
        return errnoError(failedText, err);
    }
    d->tempName = name;
    // Held until the file has its final name: a later run removes only
    // files that no writer holds. A fresh file is ours alone, so this waits
    // for nobody.
    if (::flock(d->fd, LOCK_EX) != 0) {
        const int err = errno;
        abandon();
        return errnoError(failedText, err);
    }
    return std::nullopt;
}

bool SafeFileWriter::isUnnamed() const
{
    return d->fd >= 0 && d->tempName.isEmpty();
}

std::optional<Error> SafeFileWriter::write(const char *data, qint64 size)
{
    if (d->fd < 0)
        return Error{EBADF, QStringLiteral("No file is open for writing.")};
    if (size < 0 || (size > 0 && !data)) {
        abandon();
        return Error{EINVAL, QCoreApplication::translate("Zelk", "Cannot write %1").arg(d->fileName)};
    }
    if (!writeAll(d->fd, data, size)) {
        const int err = errno;
        abandon();
        return errnoError(QCoreApplication::translate("Zelk", "Cannot write %1").arg(d->fileName), err);
    }
    XXH3_64bits_update(d->hash.state, data, static_cast<size_t>(size));
    d->written += size;
    return std::nullopt;
}

int SafeFileWriter::fd() const
{
    return d->fd;
}

std::optional<Error> SafeFileWriter::rehashWrittenFile()
{
    if (d->fd < 0)
        return Error{EBADF, QStringLiteral("No file is open for writing.")};
    qint64 size = 0;
    const auto hash = hashDescriptor(d->fd, &size);
    if (!hash) {
        const int err = errno;
        abandon();
        return errnoError(QCoreApplication::translate("Zelk", "Cannot read back %1").arg(d->fileName), err);
    }
    d->written = size;
    d->rehashed = *hash;
    return std::nullopt;
}

std::optional<Error> SafeFileWriter::commit(DownloadResult *result)
{
    if (d->fd < 0)
        return Error{EBADF, QStringLiteral("No file is open for writing.")};
    const QString failedText = QCoreApplication::translate("Zelk", "Cannot save %1").arg(d->fileName);
    if (::fdatasync(d->fd) != 0) {
        const int err = errno;
        abandon();
        return errnoError(failedText, err);
    }
    DownloadResult ignored;
    if (!result)
        result = &ignored;

    const std::uint64_t hash = d->rehashed ? *d->rehashed : XXH3_64bits_digest(d->hash.state);
    for (int n = 0; n < 100000; ++n) {
        const QString name = numberedFileName(d->fileName, n);
        const QByteArray target = QFile::encodeName(name);
        const int err = d->place(target);
        if (err == 0) {
            DownloadResult saved;
            saved.savedFilename = name;
            saved.byteCount = d->written;
            saved.contentHash = hash;
            struct stat st;
            if (::fstat(d->fd, &st) == 0)
                saved.fileIdentity = identityOf(st);
            // The lock goes with the descriptor, only now that the temporary
            // name is gone; the bytes were flushed, so a close cannot lose them.
            ::close(std::exchange(d->fd, -1));
            abandon();
            *result = std::move(saved);
            return std::nullopt;
        }
        if (err != EEXIST) {
            abandon();
            return errnoError(failedText, err);
        }
        // The name is taken: a file of the same bytes stands for this one and
        // is kept untouched; anything else is kept and the next name tried.
        if (d->holdsSameBytes(target, hash)) {
            abandon();
            DownloadResult kept;
            kept.savedFilename = name;
            kept.byteCount = d->written;
            kept.contentHash = hash;
            kept.newFile = false;
            *result = std::move(kept);
            return std::nullopt;
        }
    }
    abandon();
    return Error{EEXIST, failedText};
}

void SafeFileWriter::abandon()
{
    d->drop();
}

void commitInBackground(std::unique_ptr<SafeFileWriter> writer,
                        std::function<void(const DownloadResult &, std::optional<Error>)> done)
{
    static SerialQueue saving(QStringLiteral("saving"));
    saving.post([writer = std::shared_ptr<SafeFileWriter>(std::move(writer)), done = std::move(done)] {
        DownloadResult result;
        if (auto error = writer->commit(&result))
            return done({}, error);
        done(result, std::nullopt);
    });
}

} // namespace ic
