/*
 * Builds a margin-free horizontal row holding the warning symbol and a label made by
 * Theme::textLabel. Its spacing, weight, font, colour and wrapping come from the Look.
 */
#include "app/WarningRow.h"

#include "app/SymbolImage.h"
#include "app/Theme.h"

#include <QHBoxLayout>
#include <QLabel>

WarningRow::WarningRow(const QString &text, const Look &look, QWidget *parent) : QWidget(parent)
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(look.spacing);
    // The symbol's pixel size is always 14, whatever font the look gives the text.
    row->addWidget(new SymbolImage(QStringLiteral("exclamationmark.triangle.fill"), 14, look.symbolWeight,
                                   Theme::accent(), this),
                   0, Qt::AlignVCenter);
    m_label = Theme::textLabel(text, look.font, look.textColour, this);
    if (look.wraps) {
        m_label->setWordWrap(true);
        row->addWidget(m_label, 1);
    } else {
        row->addWidget(m_label, 0, Qt::AlignVCenter);
        row->addStretch(1);
    }
}
