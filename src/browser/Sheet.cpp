/*
 * A window-modal dialog with a fixed size, whose requested height is cut to its parent window's
 * height. The cut is made again on each show.
 */
#include "browser/Sheet.h"

#include "app/Theme.h"

#include <QVBoxLayout>

Sheet::Sheet(QSize size, QWidget *parent) : QDialog(parent), m_size(size)
{
    setWindowModality(Qt::WindowModal);
    setFixedSize(fittedSize(m_size, parent));
    Theme::fillBackground(this, Theme::canvas());
    m_body = new QVBoxLayout(this);
    m_body->setContentsMargins(24, 24, 24, 24);
    m_body->setSpacing(24);
}

QSize Sheet::fittedSize(QSize size, const QWidget *parent)
{
    const QWidget *window = parent ? parent->window() : nullptr;
    // Without a parent, or with a window of no height, the requested size is kept. Only the height
    // is limited: 500×700 in a window 600 tall becomes 500×600.
    if (!window || window->height() <= 0)
        return size;
    return {size.width(), qMin(size.height(), window->height())};
}

void Sheet::showEvent(QShowEvent *event)
{
    // The window may have been resized since the sheet was built.
    setFixedSize(fittedSize(m_size, parentWidget()));
    QDialog::showEvent(event);
}
