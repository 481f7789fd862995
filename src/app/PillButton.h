#pragma once

#include <QAbstractButton>

#include <functional>
#include <optional>

// A capsule push button, filled with ink or outlined with a hairline, with
// an optional symbol before its caption. Disabled, it is dimmed and ignores
// clicks. The caption is shown as given.
class PillButton : public QAbstractButton {
    Q_OBJECT

public:
    enum class Style { filled, outlined };

    PillButton(const QString &title, std::optional<QString> systemImage, Style style, bool isEnabled,
               std::function<void()> action, QWidget *parent = nullptr);

    QString title() const { return text(); }
    void setTitle(const QString &title);
    const std::optional<QString> &systemImage() const { return m_systemImage; }
    Style buttonStyle() const { return m_style; }
    void setAction(std::function<void()> action) { m_action = std::move(action); }

    // The caption as drawn at the current width: whole, or shortened with an
    // ellipsis when the button is too narrow for it.
    QString shownCaption() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qreal symbolWidth() const;

    std::optional<QString> m_systemImage;
    Style m_style;
    std::function<void()> m_action;
};
