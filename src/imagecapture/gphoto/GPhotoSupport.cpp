/*
 * Shared libgphoto2 helpers: the process-wide lock, the driver abilities list that is loaded once
 * and looked up by model, and text for result codes. It also judges unknown event texts, makes
 * names and type identifiers for device files, and provides a Context wrapper that keeps the
 * library's last error message. abilitiesForModel takes a LibraryCall and then globalMutex before
 * reading the list that abilitiesList() loads on first use. Context registers itself as its
 * callback's data, so library errors land in the owning object. Context::error then turns the
 * stored message into a log line and a user-facing Error, and clears it.
 */
#include "imagecapture/gphoto/GPhotoSupport.h"

#include "imagecapture/Logging.h"
#include "imagecapture/gphoto/GPhotoLibrary.h"

#include <QHash>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ic::gphoto {

// A function-local static: built on the first call and shared by every caller for the life of the
// process.
std::mutex &globalMutex()
{
    static std::mutex mutex;
    return mutex;
}

CameraAbilitiesList *abilitiesList()
{
    // The lambda runs once, on the first call; the language makes that initialisation happen once
    // even when first calls race. The list is never freed.
    static CameraAbilitiesList *list = [] {
        CameraAbilitiesList *l = nullptr;
        gp_abilities_list_new(&l);
        GPContext *context = gp_context_new();
        gp_abilities_list_load(l, context);
        gp_context_unref(context);
        return l;
    }();
    return list;
}

std::optional<CameraAbilities> abilitiesForModel(const QString &model)
{
    const LibraryCall call;
    std::lock_guard lock(globalMutex());
    CameraAbilitiesList *list = abilitiesList();
    // Any negative index leaves the caller with nullopt.
    const int index = gp_abilities_list_lookup_model(list, model.toUtf8().constData());
    if (index < 0)
        return std::nullopt;
    // Returned by value: a copy the caller keeps after the lock is released.
    CameraAbilities abilities;
    if (gp_abilities_list_get_abilities(list, index, &abilities) < GP_OK)
        return std::nullopt;
    return abilities;
}

QString resultText(int result)
{
    return QString::fromUtf8(gp_result_as_string(result));
}

bool unknownEventChangesFiles(const char *text)
{
    // A null text is taken as changing nothing.
    if (!text)
        return false;
    // Removals and storages that come or go reach us only as the text that
    // libgphoto2 2.5.30's PTP driver writes for them (camlibs/ptp2/library.c,
    // camera_wait_for_event). Matched on the fixed start of each text.
    static constexpr const char *changesFiles[] = {
        "PTP ObjectRemoved",  // ObjectRemoved (0x4003) from any PTP device
        "PTP StoreAdded",     // StoreAdded (0x4004): a phone unlocked, a card put in
        "PTP StoreRemoved",   // StoreRemoved (0x4005)
        "Object Removed",     // the removal the driver's vendor event loops report
        "PTP Event 4003,",    // the same three, and StorageInfoChanged (0x400c),
        "PTP Event 4004,",    // in the driver's generic form for a standard event
        "PTP Event 4005,",    // it has no branch for ("PTP Event %04x, Param1 %08x")
        "PTP Event 400c,",
    };
    // Anything else, such as "PTP Property %04x changed", leaves the files be.
    const std::string_view event(text);
    // A text matches when it begins with any listed prefix. For example, "PTP StoreAdded" followed
    // by any detail counts as a change to the files.
    return std::any_of(std::begin(changesFiles), std::end(changesFiles),
                       [&](const char *prefix) { return event.starts_with(prefix); });
}

// Only an empty name or one of the two placeholders gets a made-up name; any other name returns
// nullopt and is left as it is. For example, number 3 with "IMAGE/JPEG" gives "Unnamed 3.JPG",
// because the type is lowercased first. An unlisted type gives "Unnamed 3" with no extension.
std::optional<QString> unnamedFileName(const QString &name, const QString &mimeType, int number)
{
    if (!name.isEmpty() && name != QLatin1String("<none>") && name != QLatin1String("<null>"))
        return std::nullopt;
    static const QHash<QString, QString> extensions = {
        {QStringLiteral("image/jpeg"), QStringLiteral("JPG")},
        {QStringLiteral("image/heic"), QStringLiteral("HEIC")},
        {QStringLiteral("image/heif"), QStringLiteral("HEIF")},
        {QStringLiteral("image/png"), QStringLiteral("PNG")},
        {QStringLiteral("image/gif"), QStringLiteral("GIF")},
        {QStringLiteral("image/tiff"), QStringLiteral("TIF")},
        {QStringLiteral("image/bmp"), QStringLiteral("BMP")},
        {QStringLiteral("image/x-adobe-dng"), QStringLiteral("DNG")},
        {QStringLiteral("image/x-canon-cr2"), QStringLiteral("CR2")},
        {QStringLiteral("image/x-canon-cr3"), QStringLiteral("CR3")},
        {QStringLiteral("image/x-nikon-nef"), QStringLiteral("NEF")},
        {QStringLiteral("image/x-sony-arw"), QStringLiteral("ARW")},
        {QStringLiteral("video/quicktime"), QStringLiteral("MOV")},
        {QStringLiteral("video/mp4"), QStringLiteral("MP4")},
        {QStringLiteral("video/mpeg"), QStringLiteral("MPG")},
        {QStringLiteral("video/x-msvideo"), QStringLiteral("AVI")},
        {QStringLiteral("video/3gpp"), QStringLiteral("3GP")},
        {QStringLiteral("video/mp2t"), QStringLiteral("MTS")},
    };
    const QString base = QStringLiteral("Unnamed %1").arg(number);
    const QString extension = extensions.value(mimeType.toLower());
    return extension.isEmpty() ? base : base + u'.' + extension;
}

// Lookup order: extension table, then exact MIME table, then MIME family, then public.data. For
// example, "clip.MP4" with video/mpeg gives public.mpeg-4 from the extension. "IMG" with no dot
// and image/x-foo gives public.image from the family.
QString utiFor(const QString &mimeType, const QString &fileName)
{
    // The extension decides first: devices often give a generic MIME type
    // (application/octet-stream), and some drivers map .mp4 to video/mpeg.
    static const QHash<QString, QString> byExtension = {
        {QStringLiteral("jpg"), QStringLiteral("public.jpeg")},
        {QStringLiteral("jpeg"), QStringLiteral("public.jpeg")},
        {QStringLiteral("jpe"), QStringLiteral("public.jpeg")},
        {QStringLiteral("heic"), QStringLiteral("public.heic")},
        {QStringLiteral("heif"), QStringLiteral("public.heif")},
        {QStringLiteral("png"), QStringLiteral("public.png")},
        {QStringLiteral("gif"), QStringLiteral("com.compuserve.gif")},
        {QStringLiteral("tif"), QStringLiteral("public.tiff")},
        {QStringLiteral("tiff"), QStringLiteral("public.tiff")},
        {QStringLiteral("dng"), QStringLiteral("com.adobe.raw-image")},
        {QStringLiteral("cr2"), QStringLiteral("com.canon.cr2-raw-image")},
        {QStringLiteral("cr3"), QStringLiteral("com.canon.cr3-raw-image")},
        {QStringLiteral("nef"), QStringLiteral("com.nikon.raw-image")},
        {QStringLiteral("arw"), QStringLiteral("com.sony.arw-raw-image")},
        {QStringLiteral("mov"), QStringLiteral("com.apple.quicktime-movie")},
        {QStringLiteral("qt"), QStringLiteral("com.apple.quicktime-movie")},
        {QStringLiteral("mp4"), QStringLiteral("public.mpeg-4")},
        {QStringLiteral("m4v"), QStringLiteral("com.apple.m4v-video")},
        {QStringLiteral("mpg"), QStringLiteral("public.mpeg")},
        {QStringLiteral("mpeg"), QStringLiteral("public.mpeg")},
        {QStringLiteral("avi"), QStringLiteral("public.avi")},
        {QStringLiteral("3gp"), QStringLiteral("public.3gpp")},
        {QStringLiteral("mts"), QStringLiteral("public.avchd-mpeg-2-transport-stream")},
        {QStringLiteral("m2ts"), QStringLiteral("public.avchd-mpeg-2-transport-stream")},
    };
    static const QHash<QString, QString> byMime = {
        {QStringLiteral("image/jpeg"), QStringLiteral("public.jpeg")},
        {QStringLiteral("image/heic"), QStringLiteral("public.heic")},
        {QStringLiteral("image/heif"), QStringLiteral("public.heif")},
        {QStringLiteral("image/png"), QStringLiteral("public.png")},
        {QStringLiteral("image/gif"), QStringLiteral("com.compuserve.gif")},
        {QStringLiteral("image/tiff"), QStringLiteral("public.tiff")},
        {QStringLiteral("image/x-raw"), QStringLiteral("public.camera-raw-image")},
        {QStringLiteral("video/quicktime"), QStringLiteral("com.apple.quicktime-movie")},
        {QStringLiteral("video/mp4"), QStringLiteral("public.mpeg-4")},
        {QStringLiteral("video/mpeg"), QStringLiteral("public.mpeg")},
        {QStringLiteral("video/x-msvideo"), QStringLiteral("public.avi")},
        {QStringLiteral("video/3gpp"), QStringLiteral("public.3gpp")},
    };
    // Only the last extension counts: "a.tar.gz" looks up "gz". A name ending in a dot looks up
    // the empty string, finds nothing, and falls back to the MIME type.
    const int dot = fileName.lastIndexOf(u'.');
    if (dot >= 0) {
        const auto it = byExtension.constFind(fileName.mid(dot + 1).toLower());
        if (it != byExtension.constEnd())
            return *it;
    }
    const QString mime = mimeType.toLower();
    if (const auto it = byMime.constFind(mime); it != byMime.constEnd())
        return *it;
    if (mime.startsWith(QLatin1String("video/")))
        return QStringLiteral("public.movie");
    if (mime.startsWith(QLatin1String("image/")))
        return QStringLiteral("public.image");
    return QStringLiteral("public.data");
}

// The library holds this object's address as callback data. Copying is deleted, which also leaves
// the class without an implicit move, so that address stays valid.
Context::Context()
    : m_context(gp_context_new())
{
    gp_context_set_error_func(m_context, &Context::onError, this);
}

Context::~Context()
{
    gp_context_unref(m_context);
}

// Keeps only the latest message, trimmed; an earlier one is overwritten.
void Context::onError(GPContext *, const char *text, void *data)
{
    static_cast<Context *>(data)->m_lastError = QString::fromUtf8(text).trimmed();
}

// Prefers the library's own message over the generic text of the code, and logs it with the code.
// It then forgets the message so that it cannot attach to a later failure. The returned Error
// carries the caller's text, not the library's.
Error Context::error(int result, const QString &whatFailed)
{
    const QString detail = m_lastError.isEmpty() ? resultText(result) : m_lastError;
    m_lastError.clear();
    qCWarning(lcDevice).noquote() << whatFailed << "libgphoto2:" << detail << QStringLiteral("(%1)").arg(result);
    return Error{result, whatFailed};
}

} // namespace ic::gphoto
