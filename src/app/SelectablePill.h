#pragma once

#include <QAbstractButton>

#include <functional>

// A capsule toggle chip: ink when on, outlined when off. A click runs the
// action only; the owner decides the new state and sets it.
class SelectablePill : public QAbstractButton {
    Q_OBJECT

public:
    SelectablePill(const QString &label, bool isOn, std::function<void()> action, QWidget *parent = nullptr);

    QString label() const { return text(); }
    bool isOn() const { return m_isOn; }
    void setOn(bool isOn);
    void setAction(std::function<void()> action) { m_action = std::move(action); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_isOn;
    std::function<void()> m_action;
};
