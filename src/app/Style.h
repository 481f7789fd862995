#pragma once

#include <QProxyStyle>

class QCalendarWidget;

// The window's look for the controls Qt draws itself: Fusion in the light
// palette, with scroll bars and date fields in the palette and shapes of
// the painted controls. Scroll bars are a capsule handle on no track, with
// no arrow buttons; a date field is an outlined capsule with a chevron.
class Style : public QProxyStyle {
    Q_OBJECT

public:
    Style();

    // Installs the style and the light palette on the application.
    static void apply();

    // Dresses a date picker's calendar in the palette: a canvas header with
    // chevrons, weekends like the other days, the chosen day in ink.
    static void dressCalendar(QCalendarWidget *calendar);

    int pixelMetric(PixelMetric metric, const QStyleOption *option = nullptr,
                    const QWidget *widget = nullptr) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl subControl,
                         const QWidget *widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget = nullptr) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size,
                           const QWidget *widget = nullptr) const override;
    QIcon standardIcon(StandardPixmap icon, const QStyleOption *option = nullptr,
                       const QWidget *widget = nullptr) const override;
    int styleHint(StyleHint hint, const QStyleOption *option = nullptr, const QWidget *widget = nullptr,
                  QStyleHintReturn *returnData = nullptr) const override;

    // A date field's height, that of the pills beside it.
    static constexpr int kFieldHeight = 32;
};
