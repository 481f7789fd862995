#include "imagecapture/SafeFileWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <xxhash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

} // namespace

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
    HashState hash;
    std::unique_ptr<char[]> buffer(new char[1 << 20]);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), 1 << 20);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        XXH3_64bits_update(hash.state, buffer.get(), static_cast<size_t>(n));
        total += n;
    }
    ::close(fd);
    if (size)
        *size = total;
    return XXH3_64bits_digest(hash.state);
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
    QByteArray tempPath;
    int fd = -1;
    qint64 written = 0;
    HashState hash;
    std::optional<std::uint64_t> rehashed; // set when the bytes were hashed from disk

    void removeTemp()
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (!tempPath.isEmpty()) {
            ::unlink(tempPath.constData());
            tempPath.clear();
        }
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
    QByteArray templ = QFile::encodeName(QDir(directory).filePath(QStringLiteral(".zelk-XXXXXX.part")));
    const int fd = ::mkostemps(templ.data(), 5, O_CLOEXEC);
    if (fd < 0)
        return errnoError(QCoreApplication::translate("Zelk", "Cannot write to %1").arg(directory), errno);
    ::fchmod(fd, 0644);
    d->fd = fd;
    d->tempPath = templ;
    return std::nullopt;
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
    const auto hash = hashFile(QFile::decodeName(d->tempPath), &size);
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
    int err = ::fdatasync(d->fd) == 0 ? 0 : errno;
    // The descriptor is closed whether or not the flush worked.
    if (::close(d->fd) != 0 && err == 0)
        err = errno;
    d->fd = -1;
    if (err != 0) {
        abandon();
        return errnoError(failedText, err);
    }
    DownloadResult ignored;
    if (!result)
        result = &ignored;

    const std::uint64_t hash = d->rehashed ? *d->rehashed : XXH3_64bits_digest(d->hash.state);
    const QDir dir(d->directory);
    for (int n = 0; n < 100000; ++n) {
        const QString name = numberedFileName(d->fileName, n);
        const QByteArray target = QFile::encodeName(dir.filePath(name));
        // Never replace in passing: a different file of that name must survive.
        if (::renameat2(AT_FDCWD, d->tempPath.constData(), AT_FDCWD, target.constData(),
                        RENAME_NOREPLACE) == 0) {
            d->tempPath.clear();
            *result = DownloadResult{name, d->written, hash};
            return std::nullopt;
        }
        err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A filesystem without no-replace renames: look first, then rename.
            struct stat st;
            if (::lstat(target.constData(), &st) != 0 && errno == ENOENT) {
                if (::rename(d->tempPath.constData(), target.constData()) == 0) {
                    d->tempPath.clear();
                    *result = DownloadResult{name, d->written, hash};
                    return std::nullopt;
                }
                err = errno;
            } else {
                err = EEXIST;
            }
        }
        if (err != EEXIST) {
            abandon();
            return errnoError(failedText, err);
        }
        // The name is taken: an identical file may be replaced, anything else is kept.
        struct stat st;
        if (::lstat(target.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == d->written) {
            qint64 size = 0;
            const auto existing = hashFile(QFile::decodeName(target), &size);
            if (existing && *existing == hash && size == d->written) {
                if (::rename(d->tempPath.constData(), target.constData()) == 0) {
                    d->tempPath.clear();
                    *result = DownloadResult{name, d->written, hash};
                    return std::nullopt;
                }
                err = errno;
                abandon();
                return errnoError(failedText, err);
            }
        }
    }
    abandon();
    return Error{EEXIST, failedText};
}

void SafeFileWriter::abandon()
{
    d->removeTemp();
}

} // namespace ic
