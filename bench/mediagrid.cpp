// The media grid over 100,000 files, each with a thumbnail, against a
// QListView in icon mode over the same files with the same pictures
// decoded beforehand, in the same window size: the median time of a full
// frame standing still, and of a frame after each scroll by one row (where
// the grid decodes the new row's thumbnails). Prints each ratio, and how
// many widgets each view holds.

#include "browser/MediaGrid.h"
#include "browser/MediaGridSource.h"
#include "browser/MediaTile.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int kItems = 100000;
constexpr int kPictures = 64;
constexpr int kFrames = 60;
constexpr QSize kViewSize(1000, 700);

QByteArray picture(int index)
{
    QImage image(160, 120, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient sky(0, 0, 0, 120);
    sky.setColorAt(0, QColor::fromHsv(index * 37 % 360, 90, 250));
    sky.setColorAt(1, QColor::fromHsv(index * 53 % 360, 160, 180));
    p.fillRect(image.rect(), sky);
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

struct Files {
    QList<MediaItem> items;
    QList<QByteArray> pictures;
    Files()
    {
        for (int i = 0; i < kPictures; ++i)
            pictures.append(picture(i));
        items.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            MediaItem item;
            item.kind = i % 9 == 4 ? MediaItem::MediaKind::video : MediaItem::MediaKind::photo;
            item.filename = QStringLiteral("IMG_%1.HEIC").arg(i, 6, 10, QChar(u'0'));
            item.sizeBytes = 1'000'000 + i * 17;
            item.id = item.filename + u'_' + QString::number(item.sizeBytes) + QStringLiteral("_0.0");
            items.append(item);
        }
    }
    // Distinct bytes per file, as a device sends them: each tile decodes its own.
    QByteArray bytesOf(qsizetype index) const
    {
        QByteArray bytes = pictures[index % kPictures];
        bytes.detach();
        return bytes;
    }
};

class Source : public MediaGridSource {
public:
    explicit Source(const Files &files) : m_files(files)
    {
        for (qsizetype i = 0; i < files.items.size(); ++i)
            m_thumbnails.insert(files.items[i].id, files.bytesOf(i));
    }
    qsizetype itemCount() const override { return m_files.items.size(); }
    const MediaItem &itemAt(qsizetype index) const override { return m_files.items[index]; }
    QByteArray thumbnailData(const QString &id) const override { return m_thumbnails.value(id); }
    void requestThumbnail(const QString &) override {}
    const QSet<QString> &selectedIDs() const override { return m_selected; }
    void setSelectedIDs(QSet<QString> ids) override { m_selected = std::move(ids); }
    std::optional<qint64> lastSelectedIndex() const override { return m_anchor; }
    void setLastSelectedIndex(std::optional<qint64> index) override { m_anchor = index; }
    const QHash<QString, QRectF> &tileFrames() const override { return m_frames; }
    void setTileFrames(QHash<QString, QRectF> frames) override { m_frames = std::move(frames); }
    const std::optional<QPointF> &dragStart() const override { return m_start; }
    void setDragStart(std::optional<QPointF> p) override { m_start = p; }
    const std::optional<QPointF> &dragCurrent() const override { return m_current; }
    void setDragCurrent(std::optional<QPointF> p) override { m_current = p; }
    const QSet<QString> &dragBaseSelection() const override { return m_base; }
    void setDragBaseSelection(QSet<QString> ids) override { m_base = std::move(ids); }
    const QDateTime &lastDragUpdate() const override { return m_last; }
    void setLastDragUpdate(QDateTime when) override { m_last = std::move(when); }

    QSet<QString> m_selected;

private:
    const Files &m_files;
    QHash<QString, QByteArray> m_thumbnails;
    std::optional<qint64> m_anchor;
    QHash<QString, QRectF> m_frames;
    std::optional<QPointF> m_start, m_current;
    QSet<QString> m_base;
    QDateTime m_last;
};

// The peer: a stock icon-mode list whose pictures are decoded up front.
class Model : public QAbstractListModel {
public:
    explicit Model(const Files &files) : m_files(files)
    {
        for (const QByteArray &bytes : files.pictures)
            m_pixmaps.append(QPixmap::fromImage(QImage::fromData(bytes).scaled(130, 130, Qt::KeepAspectRatioByExpanding,
                                                                              Qt::SmoothTransformation)
                                                    .copy(15, 0, 130, 130)));
    }
    int rowCount(const QModelIndex &) const override { return int(m_files.items.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (role == Qt::DisplayRole)
            return m_files.items[index.row()].filename;
        if (role == Qt::DecorationRole)
            return m_pixmaps[index.row() % kPictures];
        return {};
    }

private:
    const Files &m_files;
    QList<QPixmap> m_pixmaps;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double still;
    double scrolled;
};

// Full frames of view: standing still, then after each one-row step.
Figures measure(QAbstractScrollArea &view, int rowStep)
{
    view.resize(kViewSize);
    view.show();
    QCoreApplication::processEvents();
    view.viewport()->repaint();
    std::vector<double> still;
    for (int i = 0; i < kFrames; ++i) {
        QElapsedTimer timer;
        timer.start();
        view.viewport()->repaint();
        still.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::vector<double> scrolled;
    QScrollBar *bar = view.verticalScrollBar();
    bar->setValue(bar->maximum() / 2);
    view.viewport()->repaint();
    for (int i = 0; i < kFrames; ++i) {
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + rowStep);
        view.viewport()->repaint();
        scrolled.push_back(timer.nsecsElapsed() / 1e6);
    }
    return {median(still), median(scrolled)};
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const Files files;

    Source source(files);
    for (int i = 0; i < 30; i += 3) // a few tiles with the selection mark
        source.m_selected.insert(files.items[kItems / 2 + i].id);
    MediaGrid grid(source);
    const int gridRow = int(MediaTile::size().height() + MediaGrid::kSpacing);
    const Figures ours = measure(grid, gridRow);
    const qsizetype gridWidgets = grid.findChildren<QWidget *>().size();
    grid.hide();

    Model model(files);
    QListView list;
    list.setViewMode(QListView::IconMode);
    list.setUniformItemSizes(true);
    list.setIconSize(QSize(130, 130));
    list.setGridSize(QSize(146, gridRow));
    list.setMovement(QListView::Static);
    list.setResizeMode(QListView::Adjust);
    list.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list.setModel(&model);
    const Figures peer = measure(list, gridRow);

    std::printf("files: %d, view %dx%d, %d frames each\n", kItems, kViewSize.width(), kViewSize.height(), kFrames);
    std::printf("still frame:   grid %.2f ms, QListView %.2f ms, ratio %.2f\n", ours.still, peer.still,
                ours.still / peer.still);
    std::printf("one-row step:  grid %.2f ms, QListView %.2f ms, ratio %.2f (the grid decodes the new row)\n",
                ours.scrolled, peer.scrolled, ours.scrolled / peer.scrolled);
    std::printf("widgets in the grid: %lld; decoded thumbnails kept: %lld\n", qlonglong(gridWidgets),
                qlonglong(grid.imageCache().size()));
    return 0;
}
