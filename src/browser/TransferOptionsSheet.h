#pragma once

#include "core/TransferOptions.h"

#include "browser/Sheet.h"

#include <functional>
#include <optional>

class PillButton;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QLayout;
class QScrollArea;
class SwitchToggle;

// The sheet that prepares a transfer: destination folder, folder structure,
// deletion from the device. "Start transfer" hands the settings to onStart
// and leaves the sheet open; its owner closes it. "Cancel" closes it without
// a result. Every sheet starts from the same defaults.
class TransferOptionsSheet : public Sheet {
    Q_OBJECT

public:
    using StartAction = std::function<void(const TransferOptions &options)>;

    TransferOptionsSheet(qint64 selectedCount, qint64 totalSize, StartAction onStart, QWidget *parent = nullptr);

    // The owner's selection changed while the sheet is shown.
    void setSelection(qint64 selectedCount, qint64 totalSize);
    qint64 selectedCount() const { return m_selectedCount; }
    qint64 totalSize() const { return m_totalSize; }

    // The user's Downloads folder, else the home folder.
    static QString defaultDestinationURL();
    // The nine characters that a subfolder name may not hold.
    static const QString &invalidSubfolderCharacters();
    // Removes every invalid character, then trims white space at both ends.
    static QString sanitizedSubfolderName(const QString &name);

    const QString &destinationURL() const { return m_destinationURL; }
    bool deleteAfter() const { return m_deleteAfter; }
    FolderMode folderMode() const { return m_folderMode; }
    const QString &customSubfolderName() const { return m_customSubfolderName; }
    bool isConfirmingDelete() const { return m_confirmDelete; }
    bool canStart() const;

    // Asks for a new destination folder; the destination changes when the
    // dialog closes, not before this returns.
    void chooseDestination();
    // Hands the current settings to onStart.
    void startTransfer();

    // Test hook: the next delete confirmation is answered without being
    // shown, true for "Transfer and delete", false for "Cancel".
    static void setNextDeleteAnswer(std::optional<bool> transferAndDelete);

    // The parts, for tests and screenshots.
    QString countText() const;
    QString pathText() const;
    PillButton *changeButton() const { return m_changeButton; }
    PillButton *cancelButton() const { return m_cancelButton; }
    PillButton *startButton() const { return m_startButton; }
    QAbstractButton *folderModePill(FolderMode mode) const;
    QLineEdit *subfolderField() const { return m_subfolderField; }
    SwitchToggle *deleteSwitch() const { return m_deleteSwitch; }
    QWidget *deleteWarning() const { return m_deleteWarning; }
    // Everything above the buttons, scrolling when the sheet is lower than it.
    QScrollArea *sectionsArea() const { return m_sections; }

private:
    class PathField;
    class FolderModePill;

    QLayout *buildHeader();
    QLayout *buildDestination();
    QLayout *buildFolderStructure();
    QWidget *buildSubfolderRow();
    QLayout *buildOptions();
    QLayout *buildButtons();

    void setFolderMode(FolderMode mode);
    void setDeleteAfter(bool deleteAfter);
    void startClicked();
    void confirmDeletion();
    void answerDeleteConfirmation(bool transferAndDelete);
    void refresh();

    qint64 m_selectedCount;
    qint64 m_totalSize;
    StartAction m_onStart;
    QString m_destinationURL;
    bool m_deleteAfter = false;
    FolderMode m_folderMode = FolderMode::none;
    QString m_customSubfolderName;
    bool m_confirmDelete = false;

    QWidget *m_content;
    QScrollArea *m_sections;
    QLabel *m_countLine;
    PathField *m_pathField;
    PillButton *m_changeButton;
    QList<FolderModePill *> m_folderModePills;
    QWidget *m_subfolderRow;
    QLineEdit *m_subfolderField;
    SwitchToggle *m_deleteSwitch;
    QWidget *m_deleteWarning;
    PillButton *m_cancelButton;
    PillButton *m_startButton;
};
