#pragma once

#include <QAbstractButton>

class QMenu;

// The label of a pull-down menu drawn as an outlined capsule: a leading
// symbol, a caption and a trailing chevron, in ink on no fill. A click opens
// the menu below it. It keeps its ideal size.
class MenuCapsule : public QAbstractButton {
    Q_OBJECT

public:
    struct Look {
        int padding;       // leading and trailing
        int minHeight;
        int symbolSize;    // the leading symbol, bold
        int chevronSize;   // the chevron, bold
    };

    MenuCapsule(const QString &symbol, const QString &caption, Look look, QWidget *parent = nullptr);

    const QString &symbol() const { return m_symbol; }
    void setSymbol(const QString &symbol);
    void setCaption(const QString &caption);
    QMenu *menu() const { return m_menu; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    Look m_look;
    QMenu *m_menu;
};
