#include "browser/FolderChooser.h"

#include <QFileDialog>

namespace {

// The dialog's own instance rather than getExistingDirectory, so that its
// accept button can carry the prompt.
std::optional<QString> runFileDialog(QWidget *parent, const QString &prompt, const QString &message)
{
    QFileDialog dialog(parent, message);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setLabelText(QFileDialog::Accept, prompt);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

FolderChooser &installed()
{
    static FolderChooser chooser;
    return chooser;
}

} // namespace

std::optional<QString> chooseFolder(QWidget *parent, const QString &prompt, const QString &message)
{
    if (const FolderChooser &chooser = installed())
        return chooser(parent, prompt, message);
    return runFileDialog(parent, prompt, message);
}

void setFolderChooser(FolderChooser chooser)
{
    installed() = std::move(chooser);
}
