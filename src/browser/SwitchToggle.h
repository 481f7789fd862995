#pragma once

#include <QAbstractButton>
#include <QColor>

// An on/off switch after its label: a capsule track in the tint colour when
// on, grey when off, with a white knob. A click anywhere on it toggles.
class SwitchToggle : public QAbstractButton {
    Q_OBJECT

public:
    SwitchToggle(const QString &label, QColor tint, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // The track's rectangle inside the widget.
    QRectF trackRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QColor m_tint;
};
