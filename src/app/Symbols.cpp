#include "app/Symbols.h"

#include "app/Logging.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QIconEngine>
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
        {"checkmark.circle.badge.minus", "remove_done", 0xe9d3},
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
    static const QHash<QString, char16_t> byName = [] {
        QHash<QString, char16_t> h;
        for (const Entry &e : table())
            h.insert(QString::fromLatin1(e.name), e.codepoint);
        return h;
    }();
    const auto it = byName.constFind(name.toString());
    if (it == byName.cend())
        return std::nullopt;
    return *it;
}

static const QString &family()
{
    static const QString f = [] {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/MaterialIcons-Regular.ttf"));
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty()) {
            qCWarning(lcUi, "Symbols: the built-in symbol font could not be loaded");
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

void paint(QPainter &painter, const QRectF &rect, QStringView name, int pixelSize, const QColor &color,
           QFont::Weight weight)
{
    const std::optional<QString> text = glyphText(name);
    if (!text)
        return;
    painter.save();
    painter.setFont(font(pixelSize, weight));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, *text);
    painter.restore();
}

QSizeF size(QStringView name, int pixelSize, QFont::Weight weight)
{
    const std::optional<char16_t> cp = codepoint(name);
    if (!cp)
        return {};
    const QFontMetricsF metrics(font(pixelSize, weight));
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
        return size.boundedTo(QSize(m_pixelSize, m_pixelSize));
    }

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
    return QIcon(new SymbolIconEngine(name.toString(), pixelSize, color, weight));
}

} // namespace Symbols
