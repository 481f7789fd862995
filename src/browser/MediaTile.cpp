#include "browser/MediaTile.h"

#include "app/Symbols.h"
#include "app/Theme.h"
#include "core/ByteCount.h"
#include "core/MediaItem.h"

#include <QCache>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QStaticText>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr int kBadgeSize = 22;
constexpr qreal kBadgePadding = 6;
constexpr int kPlaceholderSymbolSize = 36;

// ---------------------------------------------------------------- blur

// Three box blurs approximate a Gaussian of the given sigma (in pixels).
std::vector<int> boxSizes(qreal sigma)
{
    constexpr int passes = 3;
    const qreal ideal = std::sqrt(12 * sigma * sigma / passes + 1);
    int lower = int(std::floor(ideal));
    if (lower % 2 == 0)
        --lower;
    const int upper = lower + 2;
    const qreal m = (12 * sigma * sigma - passes * lower * lower - 4 * passes * lower - 3 * passes) / (-4 * lower - 4);
    const int small = int(std::lround(m));
    std::vector<int> sizes;
    for (int i = 0; i < passes; ++i)
        sizes.push_back(i < small ? lower : upper);
    return sizes;
}

void boxBlurLine(const float *in, float *out, int length, int stride, int radius)
{
    const float scale = 1.0f / float(2 * radius + 1);
    float sum = 0;
    for (int i = -radius; i <= radius; ++i)
        sum += (i >= 0 && i < length) ? in[i * stride] : 0.0f;
    for (int i = 0; i < length; ++i) {
        out[i * stride] = sum * scale;
        const int enter = i + radius + 1;
        const int leave = i - radius;
        if (enter < length)
            sum += in[enter * stride];
        if (leave >= 0)
            sum -= in[leave * stride];
    }
}

// The alpha of image blurred, as black at the given opacity.
QImage shadowOf(const QImage &shape, qreal sigma, qreal opacity)
{
    const int w = shape.width();
    const int h = shape.height();
    std::vector<float> a(size_t(w) * h);
    std::vector<float> b(a.size());
    for (int y = 0; y < h; ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(shape.constScanLine(y));
        for (int x = 0; x < w; ++x)
            a[size_t(y) * w + x] = float(qAlpha(line[x]));
    }
    for (int box : boxSizes(sigma)) {
        const int radius = (box - 1) / 2;
        if (radius < 1)
            continue;
        for (int y = 0; y < h; ++y)
            boxBlurLine(&a[size_t(y) * w], &b[size_t(y) * w], w, 1, radius);
        for (int x = 0; x < w; ++x)
            boxBlurLine(&b[x], &a[x], h, w, radius);
    }
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int alpha = std::clamp(int(std::lround(a[size_t(y) * w + x] * opacity)), 0, 255);
            line[x] = qRgba(0, 0, 0, alpha);
        }
    }
    out.setDevicePixelRatio(shape.devicePixelRatio());
    return out;
}

// A blur radius as the shadow's standard deviation.
qreal sigmaOf(qreal radius)
{
    return radius / 2;
}

// ---------------------------------------------------------------- cached pictures

struct Picture {
    QImage image;
    QPointF offset; // from the point it is drawn around to its top-left corner
};

// The shadow under the thumbnail square, painted once per look and pixel ratio.
const Picture &thumbnailShadow(bool hovering, qreal dpr)
{
    static QHash<QPair<bool, qreal>, Picture> pictures;
    const auto key = qMakePair(hovering, dpr);
    auto it = pictures.find(key);
    if (it != pictures.end())
        return *it;
    const qreal radius = hovering ? 10 : 8;
    const qreal opacity = hovering ? 0.12 : 0.06;
    const qreal margin = std::ceil(3 * sigmaOf(radius)) + 1;
    const qreal side = MediaTile::kSide + 2 * margin;
    QImage shape(int(std::ceil(side * dpr)), int(std::ceil(side * dpr)), QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(dpr, dpr);
        p.fillPath(MediaTile::thumbnailShape(QRectF(margin, margin, MediaTile::kSide, MediaTile::kSide)), Qt::black);
    }
    QImage shadow = shadowOf(shape, sigmaOf(radius) * dpr, opacity);
    shadow.setDevicePixelRatio(dpr);
    return *pictures.insert(key, Picture{shadow, QPointF(-margin, -margin + 2)});
}

// The play badge with its own soft shadow, centred on the point it is drawn around.
const Picture &playBadge(qreal dpr)
{
    static QHash<qreal, Picture> pictures;
    auto it = pictures.find(dpr);
    if (it != pictures.end())
        return *it;
    const QString name = QStringLiteral("play.fill");
    const QSizeF glyph = Symbols::size(name, kBadgeSize, QFont::Bold);
    const qreal margin = std::ceil(3 * sigmaOf(4)) + 1;
    const QSizeF size(glyph.width() + 2 * margin, glyph.height() + 2 * margin);
    const QSize pixels(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr)));
    const QRectF glyphRect(QPointF(margin, margin), glyph);

    QImage shape(pixels, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter p(&shape);
        p.scale(dpr, dpr);
        Symbols::paint(p, glyphRect, name, kBadgeSize, Qt::black, QFont::Bold);
    }
    QImage badge = shadowOf(shape, sigmaOf(4) * dpr, 0.3);
    {
        QPainter p(&badge);
        p.scale(dpr, dpr);
        Symbols::paint(p, glyphRect, name, kBadgeSize, Qt::white, QFont::Bold);
    }
    badge.setDevicePixelRatio(dpr);
    return *pictures.insert(dpr, Picture{badge, QPointF(-size.width() / 2, -size.height() / 2)});
}

// The kind's placeholder in the thumbnail's shape, painted once per kind and pixel ratio.
const QImage &placeholder(bool video, qreal dpr)
{
    static QHash<QPair<bool, qreal>, QImage> images;
    const auto key = qMakePair(video, dpr);
    auto it = images.find(key);
    if (it != images.end())
        return *it;
    const int side = int(std::ceil(MediaTile::kSide * dpr));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(dpr);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF square(0, 0, MediaTile::kSide, MediaTile::kSide);
        p.fillPath(MediaTile::thumbnailShape(square), Theme::surface());
        Symbols::paint(p, square, video ? QStringLiteral("video") : QStringLiteral("photo"), kPlaceholderSymbolSize,
                       Theme::muted(), QFont::Light);
    }
    return *images.insert(key, image);
}

struct CaptionMetrics {
    qreal nameHeight;
    qreal sizeHeight;
};

const CaptionMetrics &captionMetrics()
{
    static const CaptionMetrics metrics{QFontMetricsF(Theme::overlineFont()).height(),
                                        QFontMetricsF(Theme::captionFont()).height()};
    return metrics;
}

// The caption's lines laid out once and kept for the tiles painted lately:
// shaping the two lines anew at every paint took half of a tile's time.
// Painting happens on the main thread only.
template <typename Key, typename MakeText>
const QStaticText &laidOutLine(QCache<Key, QStaticText> &lines, const Key &key, const QFont &font, MakeText text)
{
    if (const QStaticText *line = lines.object(key))
        return *line;
    auto *line = new QStaticText(text());
    line->setTextFormat(Qt::PlainText);
    line->prepare(QTransform(), font);
    lines.insert(key, line);
    return *line;
}

const QStaticText &nameLine(const MediaTile &tile)
{
    static QCache<QString, QStaticText> lines(4000);
    return laidOutLine(lines, tile.item.filename, Theme::overlineFont(), [&tile] { return tile.nameText(); });
}

const QStaticText &sizeLine(qint64 bytes)
{
    static QCache<qint64, QStaticText> lines(4000);
    return laidOutLine(lines, bytes, Theme::captionFont(), [bytes] { return formatByteCount(bytes); });
}

// One corner of a rounded square with smoothed (continuous) corners: the
// curve starts 1.53 radii before the corner and blends into the edges, as
// the platform's continuous corners do. Points are given as (along the
// incoming edge back from the corner, along the outgoing edge away from it).
void addCorner(QPainterPath &path, QPointF corner, QPointF in, QPointF out, qreal r, bool first)
{
    const auto at = [&](qreal x, qreal y) { return corner - in * (x * r) + out * (y * r); };
    if (first)
        path.moveTo(at(1.52866483, 0));
    else
        path.lineTo(at(1.52866483, 0));
    path.cubicTo(at(1.08849323, 0), at(0.86840689, 0), at(0.66993427, 0.06549600));
    path.lineTo(at(0.63149399, 0.07491100));
    path.cubicTo(at(0.37282392, 0.16905899), at(0.16906013, 0.37282401), at(0.07491176, 0.63149399));
    path.cubicTo(at(0, 0.86840701), at(0, 1.08849299), at(0, 1.52866483));
}

} // namespace

QSizeF MediaTile::size()
{
    const CaptionMetrics &m = captionMetrics();
    return {kSide, std::ceil(kSide + kCaptionSpacing + m.nameHeight + kLineSpacing + m.sizeHeight)};
}

QPainterPath MediaTile::thumbnailShape(const QRectF &square)
{
    const qreal r = std::min(kCornerRadius, std::min(square.width(), square.height()) / 2 / 1.52866483);
    QPainterPath path;
    addCorner(path, square.topRight(), {1, 0}, {0, 1}, r, true);
    addCorner(path, square.bottomRight(), {0, 1}, {-1, 0}, r, false);
    addCorner(path, square.bottomLeft(), {-1, 0}, {0, -1}, r, false);
    addCorner(path, square.topLeft(), {0, -1}, {1, 0}, r, false);
    path.closeSubpath();
    return path;
}

QString MediaTile::nameText() const
{
    static const QFontMetricsF metrics(Theme::overlineFont());
    // Line breaks and tabs from a device would otherwise make a second line.
    QString name = item.filename;
    for (QChar &c : name) {
        if (c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph || c < u' ')
            c = u' ';
    }
    return metrics.elidedText(name, Qt::ElideMiddle, kSide);
}

QImage MediaTile::shaped(QImage square)
{
    // Painted in device pixels, so the picture is its own brush pixel for pixel.
    const qreal dpr = square.devicePixelRatio();
    square.setDevicePixelRatio(1);
    QImage out(square.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    {
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF rect(QPointF(0, 0), QSizeF(square.size()) / dpr);
        p.fillPath(QTransform::fromScale(dpr, dpr).map(thumbnailShape(rect)), QBrush(square));
    }
    out.setDevicePixelRatio(dpr);
    return out;
}

void MediaTile::paint(QPainter &painter, QPointF origin) const
{
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QRectF square(origin, QSizeF(kSide, kSide));
    const bool isVideo = item.kind == MediaItem::MediaKind::video;

    painter.save();
    // The pictures are drawn pixel for pixel at whole points: without
    // smoothing hints they are plain copies, many times faster.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);

    // The shadow follows hover only.
    const Picture &shadow = thumbnailShadow(isHovering, dpr);
    painter.drawImage(origin + shadow.offset, shadow.image);

    painter.drawImage(origin, thumbnail.isNull() ? placeholder(isVideo, dpr) : thumbnail);

    painter.setRenderHint(QPainter::Antialiasing, true);
    // Selection wins over hover.
    if (isSelected || isHovering) {
        QColor colour = isSelected ? Theme::ink() : Theme::muted();
        if (!isSelected)
            colour.setAlphaF(0.6f);
        QPen pen(colour, isSelected ? 3 : 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        painter.strokePath(thumbnailShape(square), pen);
    }

    if (isSelected) {
        const QString name = QStringLiteral("checkmark.circle.fill");
        const QSizeF badge = Symbols::size(name, kBadgeSize);
        const QRectF rect(square.right() - kBadgePadding - badge.width(), square.top() + kBadgePadding,
                          badge.width(), badge.height());
        // Two layers: the white check shows through the accent disc.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const qreal inner = kBadgeSize * 0.55;
        painter.drawEllipse(QRectF(rect.center() - QPointF(inner / 2, inner / 2), QSizeF(inner, inner)));
        Symbols::paint(painter, rect, name, kBadgeSize, Theme::accent());
    }

    if (isVideo) {
        painter.setRenderHint(QPainter::Antialiasing, false);
        const Picture &play = playBadge(dpr);
        painter.drawImage(square.center() + play.offset, play.image);
    }

    // Each line centred in the column, its top at the line's top.
    const CaptionMetrics &m = captionMetrics();
    const qreal nameTop = square.bottom() + kCaptionSpacing;
    const qreal sizeTop = nameTop + m.nameHeight + kLineSpacing;
    painter.setFont(Theme::overlineFont());
    painter.setPen(Theme::ink());
    const QStaticText &name = nameLine(*this);
    painter.drawStaticText(QPointF(origin.x() + (kSide - name.size().width()) / 2, nameTop), name);
    painter.setFont(Theme::captionFont());
    painter.setPen(Theme::muted());
    const QStaticText &size = sizeLine(item.sizeBytes);
    painter.drawStaticText(QPointF(origin.x() + (kSide - size.size().width()) / 2, sizeTop), size);

    painter.restore();
}
