#pragma once

#include "imagecapture/CameraItem.h"
#include "imagecapture/Error.h"

#include <QString>

#include <memory>
#include <optional>

namespace ic {

// A device's file name made safe as one path component: separators, NUL,
// control characters and unpaired UTF-16 surrogates become "_", "", "." and
// ".." become "ohne_namen", and an
// overlong name is shortened (keeping its extension) to fit the filesystem.
QString safeFileName(const QString &deviceName);

// The first name of the series NAME.EXT, NAME_1.EXT, NAME_2.EXT ... for n.
QString numberedFileName(const QString &fileName, int n);

// XXH3-64 of a file's bytes, read in large chunks; nullopt when unreadable.
std::optional<std::uint64_t> hashFile(const QString &path, qint64 *size = nullptr);

// Flushes a folder's entries to disk, so that files renamed into it survive a
// crash. Needed before the original of a saved file is deleted from the
// device; until then a crash leaves the file at its temporary or its final
// name and the original on the device. Blocks on the disk.
std::optional<Error> syncFolder(const QString &directory);

// Writes one downloaded file so that nothing is ever lost: the bytes go to a
// temporary file in the target folder, are flushed to disk, and only then is
// the file moved to its name (the folder itself is not flushed: see
// syncFolder()). An existing file of that name is replaced only
// when it holds the same bytes; otherwise the new file takes the first free
// name NAME_1.EXT, NAME_2.EXT, ... Abandoning the writer removes the
// temporary file and leaves everything else as it was.
//
// Used on a backend's worker thread; every call blocks on the disk.
class SafeFileWriter {
public:
    SafeFileWriter();
    ~SafeFileWriter();

    SafeFileWriter(const SafeFileWriter &) = delete;
    SafeFileWriter &operator=(const SafeFileWriter &) = delete;

    std::optional<Error> open(const QString &directory, const QString &fileName);
    std::optional<Error> write(const char *data, qint64 size);
    // For writers that fill the file themselves (a library writing to a
    // descriptor): the descriptor of the temporary file, or -1.
    int fd() const;
    // After the file was filled through fd(): reads it back to count and hash it.
    std::optional<Error> rehashWrittenFile();

    // Flushes the file's bytes, closes it and moves it into place.
    std::optional<Error> commit(DownloadResult *result);
    void abandon();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace ic
