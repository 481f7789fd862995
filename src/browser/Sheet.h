#pragma once

#include <QDialog>

class QVBoxLayout;

// What the transfer sheets share: window-modal over the browser, a fixed
// size on the canvas colour, and a body column with 24 points of padding
// and between its items.
class Sheet : public QDialog {
    Q_OBJECT

public:
    Sheet(QSize size, QWidget *parent);

protected:
    QVBoxLayout *body() const { return m_body; }

private:
    QVBoxLayout *m_body;
};
