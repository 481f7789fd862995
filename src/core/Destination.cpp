#include "core/TransferEngine.h"

#include "imagecapture/SafeFileWriter.h"

#include <QDir>

namespace {

bool liesInside(const QString &path, const QString &folder)
{
    QString base = QDir::cleanPath(folder);
    if (!base.endsWith(u'/'))
        base += u'/';
    return QDir::cleanPath(path).startsWith(base);
}

QString subfolderText(const MediaItem &item, const TransferOptions &options)
{
    switch (options.folderMode) {
    case FolderMode::none:
        return {};
    case FolderMode::yearOnly:
        // An invalid date formats as nothing, which means no subfolder.
        return item.creationDate ? item.creationDate->toLocalTime().toString(QStringLiteral("yyyy")) : QString();
    case FolderMode::yearMonth:
        return item.creationDate ? item.creationDate->toLocalTime().toString(QStringLiteral("yyyy/MM")) : QString();
    case FolderMode::customSubfolder: {
        const QString name = options.customSubfolderName.trimmed();
        // One folder, whatever the text holds: "../x" must not climb out.
        return name.isEmpty() ? QString() : ic::safeFileName(name);
    }
    }
    return {};
}

} // namespace

QString TransferEngine::plannedDestination(const MediaItem &item, const TransferOptions &options, QString *subfolder)
{
    const QString destination = options.destinationURL;
    QString folder = destination;
    subfolder->clear();
    const QString text = subfolderText(item, options);
    if (!text.isEmpty()) {
        const QString candidate = QDir(destination).filePath(text);
        if (liesInside(candidate, destination)) {
            folder = candidate;
            *subfolder = candidate;
        }
    }
    return QDir(folder).filePath(ic::safeFileName(item.filename));
}

QString TransferEngine::destinationURL(const MediaItem &item, const TransferOptions &options)
{
    QString subfolder;
    const QString target = plannedDestination(item, options, &subfolder);
    // A folder that cannot be made is not reported: the download then fails
    // with the system's own words.
    if (!subfolder.isEmpty())
        QDir().mkpath(subfolder);
    return target;
}
