#pragma once

#include <QWidget>

// What the detail column shows while no listed device is selected.
class WelcomeView : public QWidget {
    Q_OBJECT

public:
    explicit WelcomeView(QWidget *parent = nullptr);
};
