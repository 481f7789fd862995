#pragma once

#include <QDialog>

class QVBoxLayout;

// What the transfer sheets share: window-modal over the browser, a fixed
// size on the canvas colour, and a body column with 24 points of padding
// and between its items. A window lower than the sheet gets a sheet of its
// own height, so that nothing of the sheet hangs out of reach below it.
class Sheet : public QDialog {
    Q_OBJECT

public:
    Sheet(QSize size, QWidget *parent);

    // The size the sheet is given: its own, no higher than the window it
    // stands over.
    static QSize fittedSize(QSize size, const QWidget *parent);

protected:
    QVBoxLayout *body() const { return m_body; }
    void showEvent(QShowEvent *event) override;

private:
    const QSize m_size;
    QVBoxLayout *m_body;
};
