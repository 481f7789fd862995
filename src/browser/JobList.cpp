/*
 * Shows a list of transfer jobs as rows of two fixed heights, taller when a job has an error
 * message, and keeps row widgets only for the rows in view, reusing those that leave it. A Fenwick
 * tree over the per-job message flags gives the number of taller rows before any index in
 * logarithmic time, so rowTop places a row without walking the list. relayout sets the scroll
 * range, finds the visible rows by binary search and positions them. It runs on resize, scroll,
 * setJobs and each change of a job's error message.
 */
#include "browser/JobList.h"

#include "browser/JobRow.h"

#include "app/Theme.h"

#include <QResizeEvent>
#include <QScrollBar>

namespace {
constexpr int kRowSpacing = 8;
constexpr int kPadding = 2;
constexpr int kScrollStep = 20;
} // namespace

JobList::JobList(QWidget *parent)
    : QAbstractScrollArea(parent), m_plainHeight(JobRow::heightFor(false)), m_messageHeight(JobRow::heightFor(true))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    Theme::fillBackground(viewport(), Theme::canvas());
    // A scroll area's viewport is drawn in the base colour.
    QPalette palette = viewport()->palette();
    palette.setColor(QPalette::Base, Theme::canvas());
    viewport()->setPalette(palette);
    verticalScrollBar()->setSingleStep(kScrollStep);
}

void JobList::setJobs(const QList<std::shared_ptr<TransferJob>> &jobs)
{
    // Deleting the old watcher drops every connection to the previous jobs at once.
    delete m_watch;
    m_watch = new QObject(this);
    // Every shown row is detached from its job and kept for reuse.
    for (JobRow *row : std::as_const(m_rows)) {
        row->hide();
        row->setJob(nullptr);
        m_spare.append(row);
    }
    m_rows.clear();

    m_jobs = jobs;
    const int count = int(m_jobs.size());
    m_hasMessage.assign(count, 0);
    // One slot more than jobs: the tree is indexed from 1, and slot 0 stays unused.
    m_tree.assign(count + 1, 0);
    m_messageCount = 0;
    for (int i = 0; i < count; ++i) {
        if (m_jobs[i]->errorMessage())
            setHasMessage(i, true);
        TransferJob *job = m_jobs[i].get();
        // The captured index stays valid because these connections are rebuilt whenever the list
        // changes.
        connect(job, &TransferJob::errorMessageChanged, m_watch, [this, i, job] {
            setHasMessage(i, job->errorMessage().has_value());
            relayout();
        });
    }
    verticalScrollBar()->setValue(0);
    relayout();
}

int JobList::messagesBefore(int index) const
{
    int sum = 0;
    // Sums the flags of rows 0 to index - 1 by dropping the lowest set bit each step; index 6 adds
    // slot 6, which covers rows 4 and 5, then slot 4, which covers rows 0 to 3.
    for (int i = index; i > 0; i -= i & -i)
        sum += m_tree[i];
    return sum;
}

void JobList::setHasMessage(int index, bool hasMessage)
{
    // An unchanged flag is left alone, so repeated calls do not count a message twice.
    if (bool(m_hasMessage[index]) == hasMessage)
        return;
    m_hasMessage[index] = hasMessage;
    const int delta = hasMessage ? 1 : -1;
    m_messageCount += delta;
    // Row index sits at tree position index + 1, and every slot whose span covers it is updated;
    // for row 4 these are 5, 6, 8 and so on.
    for (int i = index + 1; i < int(m_tree.size()); i += i & -i)
        m_tree[i] += delta;
}

int JobList::rowTop(int index) const
{
    // With say plain 40, message 64 and spacing 8, row 3 with one taller row before it starts at 2
    // + 3 * 48 + 1 * 24 = 170.
    return kPadding + index * (m_plainHeight + kRowSpacing) + messagesBefore(index) * (m_messageHeight - m_plainHeight);
}

int JobList::rowHeight(int index) const
{
    return m_hasMessage[index] ? m_messageHeight : m_plainHeight;
}

QRect JobList::rowRect(int index) const
{
    if (index < 0 || index >= m_jobs.size())
        return {};
    return {0, rowTop(index), viewport()->width(), rowHeight(index)};
}

int JobList::contentHeight() const
{
    const int count = int(m_jobs.size());
    if (count == 0)
        return 2 * kPadding;
    // Spacing lies only between rows, hence count - 1 gaps.
    return 2 * kPadding + count * m_plainHeight + (count - 1) * kRowSpacing
        + m_messageCount * (m_messageHeight - m_plainHeight);
}

int JobList::indexAt(int y) const
{
    // The last row that starts at or above y.
    int low = 0;
    int high = int(m_jobs.size()) - 1;
    while (low < high) {
        // Rounds up so that low always moves and the search ends; a y above the first row, or an
        // empty list, yields 0.
        const int middle = low + (high - low + 1) / 2;
        if (rowTop(middle) <= y)
            low = middle;
        else
            high = middle - 1;
    }
    return low;
}

void JobList::scrollToRow(int index)
{
    const QRect r = rowRect(index);
    if (r.isNull())
        return;
    QScrollBar *bar = verticalScrollBar();
    // Scrolls only as far as needed to bring the row fully into view, and not at all when it
    // already is.
    if (r.top() < bar->value())
        bar->setValue(r.top());
    else if (r.bottom() > bar->value() + viewport()->height())
        bar->setValue(r.bottom() + 1 - viewport()->height());
}

void JobList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

// The offsets are ignored: rows are placed from the bar's current value on each relayout.
void JobList::scrollContentsBy(int, int)
{
    relayout();
}

void JobList::relayout()
{
    const int viewHeight = viewport()->height();
    const int viewWidth = viewport()->width();
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(qMax(1, viewHeight));
    // The range is zero when all rows fit, which keeps the value at 0.
    bar->setRange(0, qMax(0, contentHeight() - viewHeight));
    const int top = bar->value();

    int first = 0;
    int last = -1;
    if (!m_jobs.isEmpty() && viewHeight > 0) {
        first = indexAt(top);
        // The row above the view may end above it.
        if (rowTop(first) + rowHeight(first) <= top && first + 1 < m_jobs.size())
            ++first;
        last = first;
        while (last + 1 < m_jobs.size() && rowTop(last + 1) < top + viewHeight)
            ++last;
    }

    for (auto it = m_rows.begin(); it != m_rows.end();) {
        // Rows outside the visible range are detached and kept for reuse instead of deleted.
        if (it.key() < first || it.key() > last) {
            it.value()->hide();
            it.value()->setJob(nullptr);
            m_spare.append(it.value());
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = first; i <= last; ++i) {
        JobRow *row = m_rows.value(i);
        if (!row) {
            // A new widget is made only when no spare one is left.
            row = m_spare.isEmpty() ? new JobRow(nullptr, viewport()) : m_spare.takeLast();
            row->setJob(m_jobs[i]);
            m_rows.insert(i, row);
        }
        row->setGeometry(0, rowTop(i) - top, viewWidth, rowHeight(i));
        row->show();
    }
}
