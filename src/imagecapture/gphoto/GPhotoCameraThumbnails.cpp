#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include <libexif/exif-data.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>

// Thumbnails: the device's preview, else the one a JPEG carries in its EXIF
// block, else a JPEG decoded at thumbnail size. Served in the worker's
// background lane, newest first.

namespace ic::gphoto {

namespace {

// The JPEG thumbnail embedded in an EXIF block, if any.
std::optional<QByteArray> exifThumbnail(const char *data, unsigned long size)
{
    ExifData *exif = exif_data_new_from_data(reinterpret_cast<const unsigned char *>(data),
                                             static_cast<unsigned int>(size));
    if (!exif)
        return std::nullopt;
    std::optional<QByteArray> thumbnail;
    if (exif->data && exif->size > 0)
        thumbnail = QByteArray(reinterpret_cast<const char *>(exif->data), static_cast<qsizetype>(exif->size));
    exif_data_unref(exif);
    return thumbnail;
}

// A JPEG decoded straight to thumbnail size (twice the 130-point tile, for
// dense screens): the decoder scales while it reads, so the whole image is
// never held at full size. Nothing for data that does not decode.
std::optional<QByteArray> scaledJpegThumbnail(const char *data, unsigned long size)
{
    constexpr int kThumbnailSide = 260;
    QByteArray bytes = QByteArray::fromRawData(data, static_cast<qsizetype>(size));
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QImageReader reader(&source, "jpeg");
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid())
        return std::nullopt;
    if (full.width() > kThumbnailSide || full.height() > kThumbnailSide)
        reader.setScaledSize(full.scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    QByteArray jpeg;
    QBuffer target(&jpeg);
    target.open(QIODevice::WriteOnly);
    if (!image.save(&target, "JPEG", 80))
        return std::nullopt;
    return jpeg;
}

} // namespace

void GPhotoCamera::thumbnail(const std::shared_ptr<GPhotoFile> &file, const ThumbnailCompletion &completion)
{
    if (auto error = ensureSession())
        return completion(std::nullopt, error);
    Session &s = *worker().session;
    const QByteArray folder = file->facts().folderPath.toUtf8();
    const QByteArray name = file->facts().name.toUtf8();

    // Reads one kind of file for this item and makes a thumbnail of it.
    // True once the completion has run: with a thumbnail, or with the error
    // of a session that cannot go on. False to try the next kind.
    const auto tryKind = [&](CameraFileType type, const char *doing, auto &&toThumbnail) {
        GPFile got;
        const int result = inLibrary(
            [&] { return gp_camera_file_get(s.camera, folder.constData(), name.constData(), type, got.file, s.context.get()); });
        if (result >= GP_OK) {
            const char *data = nullptr;
            unsigned long size = 0;
            if (inLibrary([&] { return gp_file_get_data_and_size(got.file, &data, &size); }) >= GP_OK && data
                && size > 0) {
                if (std::optional<QByteArray> thumbnail = toThumbnail(data, size)) {
                    completion(std::move(thumbnail), std::nullopt);
                    return true;
                }
            }
        }
        if (!keepSessionAfter(result, doing)) {
            completion(std::nullopt, Error{result, tr("The device did not answer properly.")});
            return true;
        }
        s.context.clear();
        return false;
    };

    const auto asIs = [](const char *data, unsigned long size) {
        return std::optional<QByteArray>(QByteArray(data, static_cast<qsizetype>(size)));
    };
    if (tryKind(GP_FILE_TYPE_PREVIEW, "reading a thumbnail", asIs))
        return;
    // Drivers without previews (a memory card) may still reach the
    // thumbnail that the camera embedded in a JPEG's EXIF block; failing
    // that, the image itself, read from the card and decoded at thumbnail
    // size here on the worker.
    if (file->facts().uti == QLatin1String("public.jpeg")) {
        if (tryKind(GP_FILE_TYPE_EXIF, "reading a thumbnail", exifThumbnail))
            return;
        if (tryKind(GP_FILE_TYPE_NORMAL, "reading a file for its thumbnail", scaledJpegThumbnail))
            return;
    }
    completion(std::nullopt, Error{GP_ERROR_NOT_SUPPORTED, tr("The device has no thumbnail for this file.")});
}

} // namespace ic::gphoto
