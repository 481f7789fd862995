#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Asks the user for one existing folder. Nothing when the user cancels or
// the dialog gives no folder.
using FolderChooser =
    std::function<std::optional<QString>(QWidget *parent, const QString &prompt, const QString &message)>;
using FolderChosen = std::function<void(const std::optional<QString> &folder)>;

// Opens the folder dialog window-modal over parent and returns at once; done
// runs when the dialog closes. The dialog runs no event loop of its own, so
// parent may be destroyed while it is open: the dialog goes with it and done
// never runs.
void chooseFolder(QWidget *parent, const QString &prompt, const QString &message, FolderChosen done);

// Replaces the file dialog behind chooseFolder, so that tests can answer it
// (done then runs before chooseFolder returns); an empty function restores
// the file dialog.
void setFolderChooser(FolderChooser chooser);
