#pragma once

#include <QBasicTimer>
#include <QWidget>

// An indeterminate progress indicator: twelve spokes that fade round while
// it is visible, in the small or the regular control size.
class Spinner : public QWidget {
    Q_OBJECT

public:
    enum class Size { small, regular };

    explicit Spinner(QWidget *parent = nullptr, Size size = Size::small);

    bool isSpinning() const { return m_timer.isActive(); }
    QSize sizeHint() const override { return {m_side, m_side}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    int m_side;
    QBasicTimer m_timer;
    int m_step = 0;
};
