#pragma once

#include <QDialog>

class PillButton;
class QLabel;

// The question before files are deleted from the device: an emphasised
// title over the message, then "Cancel" and, last, the destructive action,
// drawn in red as the desktop's own dialogs draw one. Return and Escape
// both cancel, so that no key deletes photos by accident. Accepted means
// the destructive action was chosen.
class DeleteAlert : public QDialog {
    Q_OBJECT

public:
    DeleteAlert(const QString &title, const QString &message, const QString &cancel, const QString &destroy,
                QWidget *parent);

    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    PillButton *cancelButton() const { return m_cancel; }
    PillButton *destructiveButton() const { return m_destroy; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_message;
    PillButton *m_cancel;
    PillButton *m_destroy;
};
