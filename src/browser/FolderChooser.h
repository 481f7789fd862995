#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Asks the user for one existing folder, modally. Nothing when the user
// cancels or the dialog gives no folder.
using FolderChooser =
    std::function<std::optional<QString>(QWidget *parent, const QString &prompt, const QString &message)>;

std::optional<QString> chooseFolder(QWidget *parent, const QString &prompt, const QString &message);

// Replaces the file dialog behind chooseFolder, so that tests can answer it;
// an empty function restores the file dialog.
void setFolderChooser(FolderChooser chooser);
