/*
 * Builds the sheet that prepares a transfer: a scrolling column of sections above a fixed row of
 * buttons, with two privately painted widgets for the path and the folder modes. Every user action
 * (a pill click, subfolder text, the delete switch, a chosen folder) only stores state and calls
 * refresh(). refresh() pushes that state back into every widget and gates Start on canStart().
 * Start runs through startClicked(), which asks for confirmation first when deletion is on.
 * startTransfer() then packs the settings, with the subfolder name sanitized, into TransferOptions
 * for onStart.
 */
#include "browser/TransferOptionsSheet.h"

#include "browser/DeleteAlert.h"
#include "browser/FolderChooser.h"
#include "browser/RoundedCard.h"
#include "browser/SwitchToggle.h"

#include "app/Capsule.h"
#include "app/PillButton.h"
#include "app/SectionLabel.h"
#include "app/SymbolImage.h"
#include "app/Symbols.h"
#include "app/Theme.h"
#include "app/WarningRow.h"

#include "core/ByteCount.h"
#include "core/RawEnum.h"
#include "core/Text.h"

#include <QAbstractButton>
#include <QDir>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace {

// The requested size in points. Sheet may lower the height to fit the parent window, which is why
// the sections scroll.
constexpr QSize kSheetSize(580, 700);

// One static answer shared by every sheet, consumed by the next delete confirmation.
std::optional<bool> &nextDeleteAnswer()
{
    static std::optional<bool> answer;
    return answer;
}

// Zero margins, so nested columns line up with the sheet body's padding and only the spacing
// separates items.
QVBoxLayout *makeColumn(int spacing)
{
    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A section: its label above what the caller adds.
QVBoxLayout *makeSection(const QString &title, QWidget *parent)
{
    QVBoxLayout *section = makeColumn(8);
    section->addWidget(new SectionLabel(title, parent));
    return section;
}

} // namespace

// The destination path on one line, shortened in the middle, in a
// rounded field that cannot be edited.
class TransferOptionsSheet::PathField : public QWidget {
public:
    explicit PathField(QWidget *parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    void setPath(const QString &path)
    {
        m_path = path;
        update();
    }

    QString displayedText() const
    {
        const QFontMetricsF metrics(Theme::bodyFont());
        // The available width is clamped at zero, so a very narrow field elides to nothing rather
        // than getting a negative width. Middle elision keeps both the start of the path and its
        // last folder.
        return metrics.elidedText(m_path, Qt::ElideMiddle, qMax<qreal>(0, width() - 2 * kPadding));
    }

    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(Theme::bodyFont());
        // The hint asks for the full path width. minimumSizeHint() lets the field shrink down to
        // its padding, and the text is elided to fit.
        return {qCeil(2 * kPadding + metrics.horizontalAdvance(m_path)), qMax(kMinHeight, qCeil(metrics.height()))};
    }
    QSize minimumSizeHint() const override { return {2 * kPadding, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        RoundedCard::paint(painter, rect(), 10, Theme::surface(), Theme::hairline(), 1);
        painter.setFont(Theme::bodyFont());
        painter.setPen(Theme::ink());
        painter.drawText(rect().adjusted(kPadding, 0, -kPadding, 0), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                         displayedText());
    }

private:
    static constexpr int kPadding = 16;
    static constexpr int kMinHeight = 40;
    QString m_path;
};

// One folder mode: the case's label at the leading edge and, while chosen,
// a checkmark at the trailing edge; ink when chosen, outlined otherwise.
class TransferOptionsSheet::FolderModePill : public QAbstractButton {
public:
    FolderModePill(FolderMode mode, QWidget *parent) : QAbstractButton(parent), m_mode(mode)
    {
        setText(label(mode));
        setFont(Theme::labelFont());
        // Not checkable, so a click cannot toggle a pill off by itself. Selection lives in
        // m_selected and is set only by refresh().
        setCheckable(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    FolderMode mode() const { return m_mode; }
    bool isSelected() const { return m_selected; }
    void setSelected(bool selected)
    {
        // refresh() calls this for every pill each time, so an unchanged pill is not repainted.
        if (selected == m_selected)
            return;
        m_selected = selected;
        update();
    }

    QSize sizeHint() const override
    {
        const QFontMetricsF metrics(Theme::labelFont());
        const QSizeF check = Symbols::size(kCheckmark, kCheckSize, QFont::Bold);
        // Room for the checkmark is reserved even while unselected, so the width does not change
        // when the pill is chosen.
        return {qCeil(2 * kPadding + metrics.horizontalAdvance(text()) + kSpacing + check.width()),
                qMax(kMinHeight, qCeil(qMax(metrics.height(), check.height())))};
    }
    QSize minimumSizeHint() const override { return {2 * kPadding, sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF frame = rect();
        if (m_selected)
            painter.fillPath(Capsule::path(frame), Theme::ink());
        else
            Capsule::strokeInside(painter, frame, Theme::hairline(), 1);

        const QColor foreground = m_selected ? QColor(Qt::white) : Theme::ink();
        QRectF content = frame.adjusted(kPadding, 0, -kPadding, 0);
        if (m_selected) {
            const qreal checkWidth = Symbols::size(kCheckmark, kCheckSize, QFont::Bold).width();
            // The checkmark goes at the trailing edge. The label area then loses the checkmark's
            // width plus the gap on that side, so the two never overlap.
            const QRectF check(isRightToLeft() ? content.left() : content.right() - checkWidth, content.top(),
                               checkWidth, content.height());
            Symbols::paint(painter, check, kCheckmark, kCheckSize, foreground, QFont::Bold);
            content.adjust(isRightToLeft() ? checkWidth + kSpacing : 0, 0,
                           isRightToLeft() ? 0 : -(checkWidth + kSpacing), 0);
        }
        const QFontMetricsF metrics(Theme::labelFont());
        painter.setFont(Theme::labelFont());
        painter.setPen(foreground);
        painter.drawText(content, Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(text(), Qt::ElideRight, qMax<qreal>(0, content.width())));
    }

private:
    static constexpr int kPadding = 16;
    static constexpr int kSpacing = 8;
    static constexpr int kMinHeight = 38;
    static constexpr int kCheckSize = 12;
    static constexpr QStringView kCheckmark = u"checkmark";
    const FolderMode m_mode;
    bool m_selected = false;
};

TransferOptionsSheet::TransferOptionsSheet(qint64 selectedCount, qint64 totalSize, StartAction onStart,
                                           QWidget *parent)
    : Sheet(kSheetSize, parent),
      m_selectedCount(selectedCount),
      m_totalSize(totalSize),
      m_onStart(std::move(onStart)),
      m_destinationURL(defaultDestinationURL())
{
    setWindowTitle(localized("Prepare transfer"));
    // The sections scroll in a sheet lower than they need; the buttons stay
    // at its foot.
    m_content = new QWidget;
    // The content and the viewport stay transparent so the sheet's canvas colour shows through.
    m_content->setAutoFillBackground(false);
    auto *sections = makeColumn(24);
    m_content->setLayout(sections);
    sections->addLayout(buildHeader());
    sections->addLayout(buildDestination());
    sections->addLayout(buildFolderStructure());
    sections->addLayout(buildOptions());
    // The stretch keeps the sections at the top when the sheet is taller than they need.
    sections->addStretch(1);
    m_sections = new QScrollArea(this);
    m_sections->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, and horizontal scrolling is off, so only vertical
    // scrolling remains.
    m_sections->setWidgetResizable(true);
    m_sections->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sections->viewport()->setAutoFillBackground(false);
    m_sections->setWidget(m_content);
    // Stretch 1: the scroll area takes all the height the button row leaves.
    body()->addWidget(m_sections, 1);
    body()->addLayout(buildButtons());

    // The widgets are built empty. This first refresh() fills the count, path, pill selection and
    // visibility from the defaults.
    refresh();
}

QLayout *TransferOptionsSheet::buildHeader()
{
    auto *header = makeColumn(6);
    header->addWidget(Theme::textLabel(localized("Prepare transfer"), Theme::titleFont(), Theme::ink(), this));
    m_countLine = Theme::textLabel(QString(), Theme::bodyFont(), Theme::muted(), this);
    header->addWidget(m_countLine);
    return header;
}

QLayout *TransferOptionsSheet::buildDestination()
{
    QVBoxLayout *destination = makeSection(localized("Destination"), this);
    auto *pathRow = new QHBoxLayout;
    pathRow->setContentsMargins(0, 0, 0, 0);
    pathRow->setSpacing(8);
    m_pathField = new PathField(this);
    pathRow->addWidget(m_pathField, 1);
    m_changeButton = new PillButton(localized("Change …"), std::nullopt, PillButton::Style::outlined, true,
                                    [this] { chooseDestination(); }, this);
    // A fixed size, so the path field gets all the remaining width of the row.
    m_changeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pathRow->addWidget(m_changeButton);
    destination->addLayout(pathRow);
    auto *tip = Theme::textLabel(
        localized("Tip: Simply select your external drive here — once mounted, it appears as a regular folder."),
        Theme::captionFont(), Theme::muted(), this);
    tip->setWordWrap(true);
    destination->addWidget(tip);
    return destination;
}

QLayout *TransferOptionsSheet::buildFolderStructure()
{
    QVBoxLayout *structure = makeSection(localized("Folder structure"), this);
    auto *pills = makeColumn(6);
    // One pill per FolderMode case, in allCases order. Each click selects its own mode.
    for (FolderMode mode : allCases<FolderMode>()) {
        auto *pill = new FolderModePill(mode, this);
        connect(pill, &QAbstractButton::clicked, this, [this, mode] { setFolderMode(mode); });
        m_folderModePills.append(pill);
        pills->addWidget(pill);
    }
    structure->addLayout(pills);
    structure->addWidget(buildSubfolderRow());
    return structure;
}

QWidget *TransferOptionsSheet::buildSubfolderRow()
{
    // A widget rather than a layout, so refresh() can hide the field as a whole.
    m_subfolderRow = new QWidget(this);
    auto *subfolderLayout = new QVBoxLayout(m_subfolderRow);
    subfolderLayout->setContentsMargins(0, 2, 0, 0);
    m_subfolderField = new QLineEdit(m_subfolderRow);
    m_subfolderField->setPlaceholderText(localized("e.g. iPhone-Import-May-2026"));
    m_subfolderField->setFont(Theme::bodyFont());
    // A rounded-border field: a thin rounded outline on white, the text
    // inset from it.
    m_subfolderField->setStyleSheet(
        QStringLiteral("QLineEdit { background: white; border: 1px solid %1; border-radius: 6px; padding: 4px 8px; }"
                       "QLineEdit:focus { border-color: %2; }")
            .arg(Theme::hairline().name(QColor::HexArgb), Theme::muted().name(QColor::HexArgb)));
    connect(m_subfolderField, &QLineEdit::textChanged, this, [this](const QString &text) {
        // The raw text is stored. Sanitizing happens only in canStart() and startTransfer(), so
        // the field keeps what was typed.
        m_customSubfolderName = text;
        refresh();
    });
    subfolderLayout->addWidget(m_subfolderField);
    return m_subfolderRow;
}

QLayout *TransferOptionsSheet::buildOptions()
{
    QVBoxLayout *options = makeSection(localized("Options"), this);
    m_deleteSwitch = new SwitchToggle(localized("Delete from device after successful transfer"), Theme::accent(), this);
    // refresh() calling setChecked() emits toggled again. setDeleteAfter() then stores the same
    // value, and the next refresh() finds the switch already matching.
    connect(m_deleteSwitch, &QAbstractButton::toggled, this, [this](bool on) { setDeleteAfter(on); });
    options->addWidget(m_deleteSwitch);
    m_deleteWarning = new WarningRow(localized("This action cannot be undone."),
                                     {6, QFont::Normal, Theme::captionFont(), Theme::muted()}, this);
    options->addWidget(m_deleteWarning);
    return options;
}

QLayout *TransferOptionsSheet::buildButtons()
{
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    m_cancelButton = new PillButton(localized("Cancel"), std::nullopt, PillButton::Style::outlined, true,
                                    [this] { reject(); }, this);
    buttons->addWidget(m_cancelButton);
    // The stretch puts Cancel at the leading edge and Start at the trailing edge.
    buttons->addStretch(1);
    m_startButton = new PillButton(localized("Start transfer"), QStringLiteral("arrow.down"),
                                   PillButton::Style::filled, true, [this] { startClicked(); }, this);
    buttons->addWidget(m_startButton);
    return buttons;
}

void TransferOptionsSheet::setSelection(qint64 selectedCount, qint64 totalSize)
{
    m_selectedCount = selectedCount;
    m_totalSize = totalSize;
    refresh();
}

QString TransferOptionsSheet::defaultDestinationURL()
{
    const QStringList downloads = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    // Falls back to the home folder when there is no Download location or its first entry is
    // empty.
    if (!downloads.isEmpty() && !downloads.first().isEmpty())
        return downloads.first();
    return QDir::homePath();
}

const QString &TransferOptionsSheet::invalidSubfolderCharacters()
{
    static const QString characters = QStringLiteral("/\\:*?\"<>|");
    return characters;
}

QString TransferOptionsSheet::sanitizedSubfolderName(const QString &name)
{
    QString cleaned;
    cleaned.reserve(name.size());
    for (QChar c : name) {
        if (!invalidSubfolderCharacters().contains(c))
            cleaned.append(c);
    }
    return cleaned.trimmed();
}

bool TransferOptionsSheet::canStart() const
{
    // Only the custom-subfolder mode needs a name. Example: "  //  " sanitizes to empty, so this
    // returns false and Start stays disabled.
    return m_folderMode != FolderMode::customSubfolder || !sanitizedSubfolderName(m_customSubfolderName).isEmpty();
}

void TransferOptionsSheet::chooseDestination()
{
    chooseFolder(this, localized("Choose"), localized("Choose a destination folder (e.g. on an external drive)"),
                 [this](const std::optional<QString> &chosen) {
                     // A cancelled dialog (no value) or an empty choice keeps the current
                     // destination.
                     if (!chosen || chosen->isEmpty())
                         return;
                     m_destinationURL = *chosen;
                     refresh();
                 });
}

void TransferOptionsSheet::startTransfer()
{
    TransferOptions options;
    options.destinationURL = m_destinationURL;
    options.deleteFromDeviceAfterTransfer = m_deleteAfter;
    options.folderMode = m_folderMode;
    // The sanitized name is handed over whatever the folder mode is.
    options.customSubfolderName = sanitizedSubfolderName(m_customSubfolderName);
    // With no onStart set, starting does nothing.
    if (m_onStart)
        m_onStart(options);
}

void TransferOptionsSheet::setNextDeleteAnswer(std::optional<bool> transferAndDelete)
{
    nextDeleteAnswer() = transferAndDelete;
}

void TransferOptionsSheet::startClicked()
{
    // Checked here too, not only through the disabled button, so a programmatic click with an
    // invalid custom name never reaches onStart.
    if (!canStart())
        return;
    if (m_deleteAfter)
        confirmDeletion();
    else
        startTransfer();
}

void TransferOptionsSheet::confirmDeletion()
{
    // Blocks a second alert while one is open; answerDeleteConfirmation() clears the flag.
    if (m_confirmDelete)
        return;
    m_confirmDelete = true;
    // exchange() empties the stored test answer, so it answers exactly one confirmation.
    if (const std::optional<bool> answer = std::exchange(nextDeleteAnswer(), std::nullopt)) {
        answerDeleteConfirmation(*answer);
        return;
    }

    auto *alert = new DeleteAlert(
        localized("Really delete from device?"),
        localized("Files will be permanently removed from your iPhone/iPad after successful transfer."),
        localized("Cancel"), localized("Transfer and delete"), this);
    // open() does not block. The alert deletes itself on close, and its answer arrives through
    // finished.
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QDialog::finished, this,
            [this](int result) { answerDeleteConfirmation(result == QDialog::Accepted); });
    alert->open();
}

void TransferOptionsSheet::answerDeleteConfirmation(bool transferAndDelete)
{
    // Cleared first, so a later Start click can ask again.
    m_confirmDelete = false;
    if (transferAndDelete)
        startTransfer();
}

void TransferOptionsSheet::setFolderMode(FolderMode mode)
{
    m_folderMode = mode;
    refresh();
}

void TransferOptionsSheet::setDeleteAfter(bool deleteAfter)
{
    m_deleteAfter = deleteAfter;
    refresh();
}

QString TransferOptionsSheet::countText() const
{
    // The label's text, i.e. whatever refresh() last wrote.
    return m_countLine->text();
}

QString TransferOptionsSheet::pathText() const
{
    // The path as currently elided to the field's width.
    return m_pathField->displayedText();
}

QAbstractButton *TransferOptionsSheet::folderModePill(FolderMode mode) const
{
    for (FolderModePill *pill : m_folderModePills) {
        if (pill->mode() == mode)
            return pill;
    }
    return nullptr;
}

void TransferOptionsSheet::refresh()
{
    // Example: 12 selected items give "12", the localized word for items, "·", then
    // formatByteCount's text for the total size.
    m_countLine->setText(QCoreApplication::translate("Zelk", "%1 %2 · %3")
                             .arg(QString::number(m_selectedCount), localized("items"), formatByteCount(m_totalSize)));
    m_pathField->setPath(m_destinationURL);
    for (FolderModePill *pill : std::as_const(m_folderModePills))
        pill->setSelected(pill->mode() == m_folderMode);
    m_subfolderRow->setVisible(m_folderMode == FolderMode::customSubfolder);
    // Set only when it differs, so the loop back through toggled stops here.
    if (m_deleteSwitch->isChecked() != m_deleteAfter)
        m_deleteSwitch->setChecked(m_deleteAfter);
    // The warning shows only while deletion is on.
    m_deleteWarning->setVisible(m_deleteAfter);
    // Start stays disabled while canStart() is false, for example in custom-subfolder mode with an
    // empty sanitized name.
    m_startButton->setEnabled(canStart());
}
