#pragma once

#include <QWidget>

// A section heading: the text in capitals, small, spaced and muted.
class SectionLabel : public QWidget {
    Q_OBJECT

public:
    explicit SectionLabel(QString text, QWidget *parent = nullptr);

    const QString &text() const { return m_text; }
    void setText(const QString &text);
    // What the label shows.
    QString displayText() const { return m_text.toUpper(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static QFont labelFont();

    QString m_text;
};
