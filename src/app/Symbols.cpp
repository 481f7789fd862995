/*
 * Maps symbol names to glyphs of a symbol font loaded from the application's resources, then draws
 * them, measures them and wraps them as icons. table() is the single list of names. codepoint()
 * looks names up in a hash built from that list on first use, and font() gets its family from
 * family(), which registers the font once. paint() draws a plain symbol as centred text; a symbol
 * with a badge is composed on an offscreen layer first. SymbolIconEngine sends every icon request
 * back through paint() at the requested size.
 */
#include "app/Symbols.h"

#include "app/Logging.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QtDebug>

namespace Symbols {

const QList<Entry> &table()
{
    static const QList<Entry> entries{
        {"iphone", "phone_iphone", 0xe325},
        {"ipad", "tablet_mac", 0xe331},
        {"camera", "photo_camera", 0xe412},
        {"questionmark.circle", "help_outline", 0xe8fd},
        {"arrow.clockwise", "refresh", 0xe5d5},
        {"link", "link", 0xe157},
        {"arrow.down", "arrow_downward", 0xe5db},
        {"lock.open", "lock_open", 0xe898},
        {"arrow.down.circle", "arrow_circle_down", 0xf181},
        {"arrow.up.circle", "arrow_circle_up", 0xf182},
        {"arrow.down.to.line", "vertical_align_bottom", 0xe258},
        {"arrow.up.to.line", "vertical_align_top", 0xe25a},
        {"textformat", "text_format", 0xe165},
        {"chevron.down", "expand_more", 0xe5cf},
        {"list.number", "format_list_numbered", 0xe242},
        {"checkmark", "check", 0xe5ca},
        {"checkmark.circle.fill", "check_circle", 0xe86c},
        // Its badge is drawn over the base glyph, see badgeOf().
        {"checkmark.circle.badge.minus", "check_circle", 0xe86c},
        {"minus.circle.fill", "remove_circle", 0xe15c},
        {"chevron.left", "chevron_left", 0xe5cb},
        {"chevron.right", "chevron_right", 0xe5cc},
        {"play.fill", "play_arrow", 0xe037},
        {"photo", "photo", 0xe410},
        {"video", "videocam", 0xe04b},
        {"exclamationmark.triangle.fill", "warning", 0xe002},
        {"clock", "schedule", 0xe8b5},
        {"xmark.octagon.fill", "dangerous", 0xe99a},
    };
    return entries;
}

std::optional<char16_t> codepoint(QStringView name)
{
    // The hash is keyed by name, so two names may share a codepoint. If a name were repeated, the
    // later insert would replace the earlier one.
    static const QHash<QString, char16_t> byName = [] {
        QHash<QString, char16_t> h;
        for (const Entry &e : table())
            h.insert(QString::fromLatin1(e.name), e.codepoint);
        return h;
    }();
    // An unknown name yields nullopt, and callers then draw nothing or return an empty size.
    const auto it = byName.constFind(name.toString());
    if (it == byName.cend())
        return std::nullopt;
    return *it;
}

static const QString &family()
{
    static const QString f = [] {
        // This runs only on the first call of family(), so the font is registered at most once per
        // process. On failure addApplicationFont returns -1 and the family list comes back empty.
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            qCWarning(lcUi, "Symbols: the built-in symbol font could not be loaded");
            // The fallback name still gives font() a family to ask for. Because font() disables
            // font merging, missing glyphs are not borrowed from other fonts.
            return QStringLiteral("Material Icons");
        }
        return families.first();
    }();
    return f;
}

QFont font(int pixelSize, QFont::Weight weight)
{
    QFont f(family());
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    // A glyph the font lacks must not silently come from another font.
    f.setStyleStrategy(QFont::NoFontMerging);
    // Without hinting, outlines are not snapped to the pixel grid, so a glyph keeps its shape
    // across sizes and device pixel ratios.
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

static std::optional<QString> glyphText(QStringView name)
{
    const std::optional<char16_t> cp = codepoint(name);
    if (!cp) {
        qCWarning(lcUi) << "Symbols: no glyph for the symbol" << name;
        return std::nullopt;
    }
    return QString(QChar(*cp));
}

// The symbols the font has no glyph for are a base glyph with a badge in
// its lower right corner: the badge's glyph, set off from the base by a
// ring of nothing.
static std::optional<QString> badgeOf(QStringView name)
{
    // Only this name carries a badge. Its table entry holds the base glyph's codepoint. The
    // returned badge name must also be in the table, because paint() dereferences its codepoint
    // without checking.
    if (name == u"checkmark.circle.badge.minus")
        return QStringLiteral("minus.circle.fill");
    return std::nullopt;
}

void paint(QPainter &painter, const QRectF &rect, QStringView name, int pixelSize, const QColor &color,
           QFont::Weight weight)
{
    const std::optional<QString> text = glyphText(name);
    if (!text)
        return;
    const std::optional<QString> badge = badgeOf(name);
    if (!badge) {
        painter.save();
        painter.setFont(font(pixelSize, weight));
        painter.setPen(color);
        painter.drawText(rect, Qt::AlignCenter, *text);
        painter.restore();
        return;
    }

    // Drawn apart first, so that the ring clears the base glyph only.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;
    QImage layer((rect.size() * ratio).toSize().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHints(painter.renderHints() | QPainter::Antialiasing);
        const QRectF box(QPointF(0, 0), rect.size());
        p.setFont(font(pixelSize, weight));
        p.setPen(color);
        p.drawText(box, Qt::AlignCenter, *text);
        // The glyph's em square, centred like the text.
        const QRectF em(box.center() - QPointF(pixelSize, pixelSize) / 2, QSizeF(pixelSize, pixelSize));
        const qreal badgeSize = pixelSize * 0.6;
        // The badge centre sits 80% of the way across and down the em. With pixelSize 20 it lies
        // 16 px right of and below the em's top-left.
        const QPointF centre = em.topLeft() + QPointF(pixelSize, pixelSize) * 0.8;
        const qreal ring = pixelSize * 0.08;
        // Clear mode erases the destination under the ellipse, whatever the source colour. The
        // brush is only there so the ellipse gets filled, leaving a transparent hole in the base
        // glyph.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        // The badge glyph's disc fills 20/24 of its em.
        const qreal discRadius = badgeSize * 10 / 24;
        p.drawEllipse(centre, discRadius + ring, discRadius + ring);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // A very small pixelSize could round the badge size down to 0, so it is held at 1 or more.
        p.setFont(font(qMax(1, qRound(badgeSize)), weight));
        p.setPen(color);
        const QFontMetricsF metrics(p.font());
        // This is dereferenced without a check; it relies on badgeOf returning only names the
        // table holds.
        const QChar glyph(*codepoint(*badge));
        // The bounding rect is measured from the baseline origin. Subtracting its centre from the
        // target point therefore gives the origin that puts the ink's centre on the badge centre.
        const QRectF glyphBox = metrics.boundingRect(glyph);
        // Placed by its ink, so that the disc sits exactly in the ring.
        p.drawText(centre - glyphBox.center(), QString(glyph));
    }
    // The layer carries its device pixel ratio, so it is drawn at the rect's logical size.
    painter.drawImage(rect.topLeft(), layer);
}

QSizeF size(QStringView name, int pixelSize, QFont::Weight weight)
{
    const std::optional<char16_t> cp = codepoint(name);
    if (!cp)
        return {};
    const QFontMetricsF metrics(font(pixelSize, weight));
    // The width is the advance and the height is the font's full line height, not the glyph's ink.
    // An unknown name gives an invalid QSizeF.
    return {metrics.horizontalAdvance(QChar(*cp)), metrics.height()};
}

namespace {

// Draws the glyph afresh at every requested size, so the icon stays sharp
// at any device pixel ratio.
class SymbolIconEngine : public QIconEngine {
public:
    SymbolIconEngine(QString name, int pixelSize, QColor color, QFont::Weight weight)
        : m_name(std::move(name)), m_pixelSize(pixelSize), m_color(color), m_weight(weight)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        QColor color = m_color;
        // Only the Disabled mode changes the look, drawing at 40% alpha; the icon's state is
        // ignored.
        if (mode == QIcon::Disabled)
            color.setAlphaF(0.4f);
        // The glyph fills the box it is drawn into.
        Symbols::paint(*painter, rect, m_name, qMax(1, qMin(rect.width(), rect.height())), color, m_weight);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // The pixmap holds size*scale device pixels but is painted in logical units. At scale 2, a
        // 16x16 request becomes a 32x32 pixmap painted as a 16x16 rect.
        QPixmap pm(size * scale);
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        paint(&p, QRect(QPoint(), size), mode, state);
        return pm;
    }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // A request larger than the nominal size is capped at it. A 48x48 request with pixelSize
        // 24 answers 24x24, and smaller requests keep their own size.
        return size.boundedTo(QSize(m_pixelSize, m_pixelSize));
    }

    // A clone copies all four fields, so a detached copy of the icon keeps the same name, size,
    // colour and weight.
    QIconEngine *clone() const override { return new SymbolIconEngine(m_name, m_pixelSize, m_color, m_weight); }
    QString key() const override { return QStringLiteral("zelk-symbol"); }

private:
    QString m_name;
    int m_pixelSize;
    QColor m_color;
    QFont::Weight m_weight;
};

} // namespace

QIcon icon(QStringView name, int pixelSize, const QColor &color, QFont::Weight weight)
{
    // The QIcon takes ownership of the engine.
    return QIcon(new SymbolIconEngine(name.toString(), pixelSize, color, weight));
}

} // namespace Symbols
