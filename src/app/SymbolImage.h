#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

// One system symbol as a widget: drawn centred in its rectangle, at a pixel
// size, weight and colour. With a frame width set, it keeps that width.
class SymbolImage : public QWidget {
    Q_OBJECT

public:
    SymbolImage(QString name, int pixelSize, QFont::Weight weight, QColor color, QWidget *parent = nullptr);

    const QString &name() const { return m_name; }
    void setName(const QString &name);
    const QColor &color() const { return m_color; }
    void setColor(const QColor &color);
    int pixelSize() const { return m_pixelSize; }
    QFont::Weight weight() const { return m_weight; }
    void setFrameWidth(int width);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    int m_pixelSize;
    QFont::Weight m_weight;
    QColor m_color;
    int m_frameWidth = -1;
};
