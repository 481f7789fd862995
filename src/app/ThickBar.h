#pragma once

#include <QWidget>

// A capsule progress bar: an ink fill over a hairline track, as wide as its
// container allows and exactly barHeight high.
class ThickBar : public QWidget {
    Q_OBJECT

public:
    ThickBar(double progress, double barHeight, QWidget *parent = nullptr);

    double progress() const { return m_progress; }
    void setProgress(double progress);
    double barHeight() const { return m_barHeight; }

    // The fraction drawn: progress clamped to 0...1, with not-a-number full.
    static double drawnFraction(double progress);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_progress;
    double m_barHeight;
};
