#pragma once

#include "core/TransferJob.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>

#include <memory>
#include <vector>

class JobRow;

// The job cards of a run in a vertical scroll view. Only the cards in view
// exist as widgets and are reused as the list scrolls, so a run of many
// thousands of files costs a screenful of rows. A card grows when its job
// gets a failure text; the list tracks which jobs have one in a Fenwick tree,
// so finding a row by position stays logarithmic.
class JobList : public QAbstractScrollArea {
    Q_OBJECT

public:
    explicit JobList(QWidget *parent = nullptr);

    void setJobs(const QList<std::shared_ptr<TransferJob>> &jobs);
    const QList<std::shared_ptr<TransferJob>> &jobs() const { return m_jobs; }

    // A card's rectangle in the list's content, and the content's height.
    QRect rowRect(int index) const;
    int contentHeight() const;
    void scrollToRow(int index);

    // The card of a job in view; null for a job out of view.
    JobRow *row(int index) const { return m_rows.value(index); }
    // Every card that exists, shown or kept for reuse.
    int builtRowCount() const { return int(m_rows.size() + m_spare.size()); }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int rowTop(int index) const;
    int rowHeight(int index) const;
    int indexAt(int y) const;
    int messagesBefore(int index) const;
    void setHasMessage(int index, bool hasMessage);
    void relayout();

    QList<std::shared_ptr<TransferJob>> m_jobs;
    std::vector<char> m_hasMessage;
    std::vector<int> m_tree; // Fenwick tree over m_hasMessage, 1-based
    int m_messageCount = 0;
    QObject *m_watch = nullptr; // holds the connections to the current jobs
    QHash<int, JobRow *> m_rows;
    QList<JobRow *> m_spare;
    const int m_plainHeight;
    const int m_messageHeight;
};
