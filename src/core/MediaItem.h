#pragma once

#include "core/RawEnum.h"

#include <QByteArray>
#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <optional>

// One photo or video file on the connected device, as MediaLibrary built it.
struct MediaItem {
    enum class MediaKind { photo, video };

    QString id;
    QString filename;
    MediaKind kind = MediaKind::photo;
    qint64 sizeBytes = 0;
    std::optional<QDateTime> creationDate; // a UTC instant; local time only where shown or laid out by calendar
    std::optional<QString> album;
    std::optional<QByteArray> thumbnail; // never set: thumbnails live in the library's cache

    bool operator==(const MediaItem &) const = default;
};

template<>
struct RawEnum<MediaItem::MediaKind> {
    using K = MediaItem::MediaKind;
    static constexpr std::array cases{
        std::pair{K::photo, "photo"},
        std::pair{K::video, "video"},
    };
};

size_t qHash(const MediaItem &item, size_t seed = 0);

Q_DECLARE_METATYPE(MediaItem)
