#pragma once

#include "imagecapture/CameraItem.h"
#include "imagecapture/Error.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ic {

// A device's file name made safe as one path component: separators, NUL,
// control characters and unpaired UTF-16 surrogates become "_", "", "." and
// ".." become "ohne_namen", an
// overlong name is shortened (keeping its extension) to fit the filesystem,
// and a name that looks like a writer's temporary name is numbered.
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

// The temporary name a writer gives a file on a file system without unnamed
// files: ".zelk-XXXXXX.part". A device file of such a name is saved under
// another one (safeFileName() numbers it), so only writers make them.
bool isTemporaryFileName(const QString &fileName);

// Removes the temporary files that writers killed mid-write left in a folder
// and in its subfolders down to "depth" levels (the destination layout goes
// two deep), and only those: a file that a live writer holds locked is
// skipped. Returns how many were removed. Blocks on the disk.
int removeAbandonedFiles(const QString &directory, int depth);

// Removes a file that a download saved, by name, only when the file at that
// name is still the one the writer saved (result.fileIdentity) and it was the
// download's own (newFile): another run's file of that name is never
// removed. False when nothing was removed. Blocks on the disk.
bool removeSavedFile(const QString &directory, const DownloadResult &result);

// Writes one downloaded file so that nothing is ever lost, and nothing half
// written survives a crash under any name. Where the file system has unnamed
// files (O_TMPFILE), the bytes go to a file without a name, are flushed to
// disk and only then linked under the name; elsewhere they go to a
// temporary name that the writer holds locked, and that file is renamed into
// place. The name is never taken from a file already there, whatever the
// file system offers: a no-replace rename where it has one, else a hard link
// (which never replaces) and the removal of the temporary name, else a rename
// done while the writer holds the folder's lock, which every writer takes
// there, so no two runs can both find a name free. The folder itself is not
// flushed: see syncFolder(). An existing file
// of that name is kept when it holds the same bytes (the download then
// reports it, newFile false); otherwise the new file takes the first free
// name NAME_1.EXT, NAME_2.EXT, ... Abandoning the writer drops the new file
// and leaves everything else as it was.
//
// Used on a backend's worker thread; every call blocks on the disk.
class SafeFileWriter {
public:
    SafeFileWriter();
    ~SafeFileWriter();

    SafeFileWriter(const SafeFileWriter &) = delete;
    SafeFileWriter &operator=(const SafeFileWriter &) = delete;

    std::optional<Error> open(const QString &directory, const QString &fileName);
    // Whether the open file has no name yet (an unnamed file) or a temporary one.
    bool isUnnamed() const;
    std::optional<Error> write(const char *data, qint64 size);
    // For writers that fill the file themselves (a library writing to a
    // descriptor): the descriptor of the temporary file, or -1.
    int fd() const;
    // After the file was filled through fd(): reads it back to count and hash it.
    std::optional<Error> rehashWrittenFile();

    // Flushes the file's bytes, closes it and moves it into place.
    std::optional<Error> commit(DownloadResult *result);
    void abandon();

    // For tests: write through temporary names even where the file system
    // has unnamed files, as on FAT and exFAT. Applies to later open() calls.
    static void setUnnamedFilesAllowed(bool allowed);
    // For tests: place files as on a file system without no-replace renames
    // (Link), or without those and without hard links (FolderLock).
    enum class Placing { Native, Link, FolderLock };
    static void setPlacing(Placing placing);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Commits a filled writer on the process's saving thread, then calls "done"
// there with what commit() gave: the caller's thread (a device's worker) is
// free to read the next file while this one's bytes go to disk. Commits run
// one at a time, in the order they were handed over, so that of two files
// saved under one name the first keeps it. When the program ends, a commit
// not yet started is dropped, its unnamed or temporary file with it.
void commitInBackground(std::unique_ptr<SafeFileWriter> writer,
                        std::function<void(const DownloadResult &, std::optional<Error>)> done);

} // namespace ic
