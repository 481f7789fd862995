/*
 * Builds a window-modal confirmation dialog: a wrapped title and message stacked in a padded
 * column, over a row holding an outlined cancel pill and a red destructive pill. Cancel rejects
 * and the red pill accepts, so the dialog's result tells the caller which one was chosen. Return
 * and Enter are turned into a rejection before the base dialog sees them. Width and height are
 * fixed once, in the constructor, from the buttons' size hints and the column's height at that
 * width.
 */
#include "browser/DeleteAlert.h"

#include "app/Capsule.h"
#include "app/PillButton.h"
#include "app/Theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The dialog's least width; it grows only when the two buttons side by side need more.
constexpr int kWidth = 360;
constexpr int kPadding = 24;

// A filled pill in the platform's red: the one action that destroys.
class DestructiveButton : public PillButton {
public:
    DestructiveButton(const QString &title, QWidget *parent)
        : PillButton(title, std::nullopt, Style::filled, true, {}, parent)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // Replaces the base pill's painting entirely: a red capsule over the whole rect, with the
        // caption centred in white.
        painter.fillPath(Capsule::path(rect()), Theme::standardRed());
        painter.setFont(Theme::labelFont());
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, shownCaption());
    }
};

} // namespace

DeleteAlert::DeleteAlert(const QString &title, const QString &message, const QString &cancel, const QString &destroy,
                         QWidget *parent)
    : QDialog(parent)
{
    setWindowModality(Qt::WindowModal);
    setWindowTitle(title);
    Theme::fillBackground(this, Theme::canvas());

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(8);
    m_title = Theme::textLabel(title, Theme::headlineFont(), Theme::ink(), this);
    m_title->setWordWrap(true);
    m_title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(m_title);
    m_message = Theme::textLabel(message, Theme::bodyFont(), Theme::muted(), this);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    column->addWidget(m_message);
    column->addSpacing(16);

    // Side by side, equally wide, the cancel action first.
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    // Cancel closes the dialog as rejected, while the destructive pill's action below accepts it.
    m_cancel = new PillButton(cancel, std::nullopt, PillButton::Style::outlined, true, [this] { reject(); }, this);
    m_destroy = new DestructiveButton(destroy, this);
    m_destroy->setAction([this] { accept(); });
    for (PillButton *button : {m_cancel, m_destroy}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Each button keeps at least its own hinted width, so the equal stretch can widen a
        // caption's pill but never cut it.
        button->setMinimumWidth(button->sizeHint().width());
        buttons->addWidget(button, 1);
    }
    column->addLayout(buttons);
    // Focus starts on cancel, so the first key press lands on the harmless choice.
    m_cancel->setFocus();

    // Both buttons, the 12-pixel gap and both side paddings; for example, hints of 100 and 120
    // give 100 + 120 + 12 + 48 = 280, so the width stays 360, while 200 and 190 give 450.
    const int least = m_cancel->sizeHint().width() + m_destroy->sizeHint().width() + 12 + 2 * kPadding;
    setFixedWidth(qMax(kWidth, least));
    // The wrapped labels make the column report its height for the fixed width; a layout that
    // reports none returns -1, and its plain size hint is used instead.
    setFixedHeight(column->heightForWidth(width()) > 0 ? column->heightForWidth(width())
                                                       : column->sizeHint().height());
}

void DeleteAlert::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter close as cancel and go no further; every other key, Escape included, takes
    // the base dialog's handling.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        reject();
        return;
    }
    QDialog::keyPressEvent(event);
}
