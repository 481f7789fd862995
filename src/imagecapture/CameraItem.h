#pragma once

#include "imagecapture/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ic {

class CameraFolder;

// An entry of a camera's catalogue: a folder or a file. Objects are shared;
// a file's identity is its pointer, so two objects describing the same file
// on the device are different items.
class CameraItem : public std::enable_shared_from_this<CameraItem> {
public:
    virtual ~CameraItem() = default;

    virtual std::optional<QString> name() const = 0;
    virtual std::shared_ptr<CameraFolder> parentFolder() const = 0;

protected:
    CameraItem() = default;
};

class CameraFolder : public CameraItem {};

using ThumbnailCompletion =
    std::function<void(std::optional<QByteArray> data, std::optional<Error> error)>;

// What the caller asks of a download: the folder and the file name under
// which the file is to be saved, and whether a file of that name may be
// replaced. However it is asked, the service keeps three rules: the file is
// written under a temporary name and renamed into place only when complete;
// a failed download leaves no file at the target name and does not touch an
// existing one; an existing file is only replaced when it holds the same
// bytes, otherwise the new file is saved beside it as NAME_1.EXT, NAME_2.EXT...
struct DownloadOptions {
    QString downloadsDirectory;
    QString saveAsFilename;
    bool overwrite = true;
    // The caller will ask to delete the file once it is saved: the device
    // side notes which object it read, so that the delete names that one.
    bool deleteAfterwards = false;
    // When set, the service may call it (once, on a thread of its own,
    // before the completion) when every byte has arrived and the file is
    // only being flushed and named: the caller may then ask for its next
    // download, which the device sends while this file is saved. The
    // completion still comes only once the file is on disk under its name.
    std::function<void()> received = {};
};

// What a successful download produced, so that the caller can verify the
// saved file before it deletes the original from the device.
struct DownloadResult {
    QString savedFilename;     // name in downloadsDirectory, may differ from saveAsFilename
    qint64 byteCount = 0;      // bytes received from the device and written
    std::uint64_t contentHash = 0; // XXH3-64 of the bytes received
    // False when a file of the same bytes already stood at that name and was
    // kept as it was: the saved file is then not the download's own.
    bool newFile = true;
    // The saved file on disk, when the writer knows it: what proves a file at
    // savedFilename to be this download's own.
    struct FileIdentity {
        quint64 device = 0;
        quint64 inode = 0;
        qint64 changeSeconds = 0; // the inode's last change, its naming: an inode number freed and used again differs here
        qint64 changeNanoseconds = 0;
        bool operator==(const FileIdentity &) const = default;
    };
    std::optional<FileIdentity> fileIdentity;
};

using DownloadCompletion =
    std::function<void(const DownloadResult &result, std::optional<Error> error)>;

class CameraFile : public CameraItem {
public:
    virtual std::optional<QString> uti() const = 0;
    virtual qint64 fileSize() const = 0;
    virtual std::optional<QDateTime> creationDate() const = 0;

    // The completion is called exactly once, on a thread of the service.
    virtual void requestThumbnailData(ThumbnailCompletion completion) = 0;
    // The completion is called exactly once, on a thread of the service.
    virtual void requestDownload(const DownloadOptions &options, DownloadCompletion completion) = 0;
};

} // namespace ic
