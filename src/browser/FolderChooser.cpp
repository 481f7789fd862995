#include "browser/FolderChooser.h"

#include <QFileDialog>

namespace {

// The dialog's own instance rather than getExistingDirectory, so that its
// accept button can carry the prompt, and open() rather than exec(): a
// nested event loop would run the deletion of the views under it when the
// device is unplugged meanwhile.
void openFileDialog(QWidget *parent, const QString &prompt, const QString &message, FolderChosen done)
{
    auto *dialog = new QFileDialog(parent, message);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setLabelText(QFileDialog::Accept, prompt);
    QObject *context = parent ? static_cast<QObject *>(parent) : dialog;
    QObject::connect(dialog, &QDialog::finished, context, [dialog, done = std::move(done)](int result) {
        std::optional<QString> folder;
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty() && !chosen.first().isEmpty())
            folder = chosen.first();
        if (done)
            done(folder);
    });
    dialog->open();
}

FolderChooser &installed()
{
    static FolderChooser chooser;
    return chooser;
}

} // namespace

void chooseFolder(QWidget *parent, const QString &prompt, const QString &message, FolderChosen done)
{
    if (const FolderChooser &chooser = installed()) {
        const std::optional<QString> folder = chooser(parent, prompt, message);
        if (done)
            done(folder);
        return;
    }
    openFileDialog(parent, prompt, message, std::move(done));
}

void setFolderChooser(FolderChooser chooser)
{
    installed() = std::move(chooser);
}
