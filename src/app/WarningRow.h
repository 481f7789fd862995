#pragma once

#include <QFont>
#include <QWidget>

class QLabel;

// A warning: the filled triangle in the accent colour beside its text.
class WarningRow : public QWidget {
    Q_OBJECT

public:
    struct Look {
        int spacing;                // between the symbol and the text
        QFont::Weight symbolWeight; // the symbol is 14 points
        QFont font;
        QColor textColour;
        // A wrapping text takes the row's whole width; otherwise the text
        // keeps one line and the rest of the row stays empty.
        bool wraps = false;
    };

    WarningRow(const QString &text, const Look &look, QWidget *parent = nullptr);

    QLabel *label() const { return m_label; }

private:
    QLabel *m_label;
};
