#pragma once

#include <QWidget>

class BrowserState;
class MenuCapsule;
class QDateEdit;
class QLabel;
class QLayout;
class QScrollArea;
class SelectablePill;

// The strip above the grid: kind pills, sort menu and count; the date-preset
// pills; and, for the custom preset only, the two date pickers. Each control
// writes one field of the browser's filter.
class FilterBar : public QWidget {
    Q_OBJECT

public:
    explicit FilterBar(BrowserState &state, QWidget *parent = nullptr);

    static QString sortSymbolName(int sortMode);
    QString itemCountText() const;

    SelectablePill *photosPill() const { return m_photos; }
    SelectablePill *videosPill() const { return m_videos; }
    MenuCapsule *sortMenu() const { return m_sort; }
    QLabel *countLabel() const { return m_count; }
    const QList<SelectablePill *> &presetPills() const { return m_presets; }
    QScrollArea *presetRow() const { return m_presetRow; }
    // The faded end of the preset row on one side (left or right), shown
    // while more of the row lies beyond it.
    QWidget *presetFade(Qt::Edge edge) const;
    QWidget *customRangeRow() const { return m_customRow; }
    QDateEdit *fromPicker() const { return m_from; }
    QDateEdit *toPicker() const { return m_to; }

    // Shows the state's current values.
    void refresh();

private:
    QLayout *buildKindSortCountRow();
    QWidget *buildSortMenu();
    QWidget *buildPresetRow();
    QWidget *buildCustomRangeRow();
    // The caption and its date picker, which it puts in picker.
    QLayout *labeledDatePicker(const char *caption, bool from, QDateEdit *&picker);

    BrowserState &m_state;
    SelectablePill *m_photos;
    SelectablePill *m_videos;
    MenuCapsule *m_sort;
    QLabel *m_count;
    QList<SelectablePill *> m_presets;
    QScrollArea *m_presetRow;
    QWidget *m_customRow;
    QDateEdit *m_from = nullptr;
    QDateEdit *m_to = nullptr;
};
