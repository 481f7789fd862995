/*
 * Builds the placeholder for the detail column: a small ink bar, a wrapped headline and a muted
 * hint, all centred and held between two equal stretches on the canvas background. Bar and
 * makeText exist only to serve the constructor.
 */
#include "app/WelcomeView.h"

#include "app/Capsule.h"
#include "app/Theme.h"
#include "core/Text.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The ink bar above the title.
class Bar : public QWidget {
public:
    // The fixed size keeps the layout from stretching the bar, and the layout's centre alignment
    // places it.
    explicit Bar(QWidget *parent) : QWidget(parent) { setFixedSize(96, 18); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The path is built over the whole rect, so the shape always follows the fixed 96 by 18
        // size.
        painter.fillPath(Capsule::path(rect()), Theme::ink());
    }
};

// Wraps, with every line centred.
QLabel *makeText(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    QLabel *label = Theme::textLabel(text, font, colour, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

} // namespace

WelcomeView::WelcomeView(QWidget *parent) : QWidget(parent)
{
    Theme::fillBackground(this, Theme::canvas());

    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(40, 40, 40, 40);
    stack->setSpacing(24);
    // With this stretch and the one at the end, any spare height is split evenly above and below
    // the group.
    stack->addStretch(1);

    stack->addWidget(new Bar(this), 0, Qt::AlignHCenter);
    stack->addSpacing(8);

    stack->addWidget(makeText(localized("Connect your iPhone or iPad via cable"), Theme::displayFont(), Theme::ink(), this));

    // Rich text only for the 4 points of extra space between wrapped lines.
    QLabel *body = makeText(QStringLiteral("<p style=\"line-height: 4px; -qt-line-height-type: line-distance;\">%1</p>")
                                .arg(localized("Once detected, it will appear in the sidebar.").toHtmlEscaped()),
                            Theme::bodyFont(), Theme::muted(), this);
    // Forcing rich text makes the label parse the styled paragraph instead of guessing the format.
    // The message is HTML-escaped first, so any markup characters in a translation show as plain
    // text.
    body->setTextFormat(Qt::RichText);
    stack->addWidget(body);

    stack->addStretch(1);
}
