#include "browser/Sheet.h"

#include "app/Theme.h"

#include <QVBoxLayout>

Sheet::Sheet(QSize size, QWidget *parent) : QDialog(parent)
{
    setWindowModality(Qt::WindowModal);
    setFixedSize(size);
    Theme::fillBackground(this, Theme::canvas());
    m_body = new QVBoxLayout(this);
    m_body->setContentsMargins(24, 24, 24, 24);
    m_body->setSpacing(24);
}
