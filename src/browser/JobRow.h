#pragma once

#include "core/TransferJob.h"

#include <QWidget>

#include <memory>
#include <optional>

class Spinner;
class ThickBar;

// One file of a transfer run as a card: its state, its name, its progress
// bar or its failure text, and its size. The row follows its own job only.
class JobRow : public QWidget {
    Q_OBJECT

public:
    explicit JobRow(std::shared_ptr<TransferJob> job, QWidget *parent = nullptr);

    const std::shared_ptr<TransferJob> &job() const { return m_job; }
    // Shows another job; the list reuses rows as it scrolls.
    void setJob(std::shared_ptr<TransferJob> job);

    // The bar's fraction: bytes saved of the file's size, 0 for an empty file.
    static double barFraction(const TransferJob &job);
    // The symbol of a state; nothing while transferring, which shows the
    // activity indicator instead.
    static std::optional<QString> symbolName(TransferJob::State state);
    // The card's height, with a failure text or with a bar.
    static int heightFor(bool hasMessage);

    // What the row shows.
    std::optional<QString> stateSymbol() const;
    bool showsActivity() const;
    QColor stateSymbolColor() const;
    QString displayedFileName() const;
    std::optional<QString> displayedMessage() const;
    QString sizeText() const;
    ThickBar *bar() const { return m_bar; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Geometry {
        QRectF symbol;
        QRectF name;
        QRectF detail;
        QRectF size;
    };
    Geometry geometry() const;
    void jobChanged();
    void place();

    std::shared_ptr<TransferJob> m_job;
    Spinner *m_spinner;
    ThickBar *m_bar;
};
