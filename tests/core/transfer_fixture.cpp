/*
 * Implements TransferRig, which binds a simulated camera to a library and transfer engine and
 * helps find items, build options, run a transfer and read what reached the disk.
 * DiagnosticCapture collects the engine's diagnostic lines while it lives, and JobNotifications
 * counts each job's change signals, keyed by job.
 */
#include "transfer_fixture.h"

#include "core/Attachment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTest>

TransferRig::TransferRig()
    : camera(service.addCamera())
{
    // destination is root/dest, so paths from filesOnDisk, which lists all of root, begin with
    // dest/.
    destination = QDir(root.path()).filePath(QStringLiteral("dest"));
    QDir().mkpath(destination);
}

std::shared_ptr<ic::sim::SimFile> TransferRig::addFile(ic::sim::FileSpec spec)
{
    auto file = camera->makeFile(std::move(spec));
    camera->addItems({file});
    return file;
}

bool TransferRig::bind()
{
    // The catalogue is completed before attaching, so loading can finish; bind then waits for idle
    // and up to 10 s for loading to end.
    camera->completeCatalogue();
    attachCamera(camera, library, engine);
    return service.waitForIdle() && QTest::qWaitFor([this] { return !library->isLoading(); }, 10000);
}

MediaItem TransferRig::itemFor(const std::shared_ptr<ic::sim::SimFile> &file) const
{
    const QString id = MediaLibrary::itemID(*file);
    for (const MediaItem &item : library->items()) {
        if (item.id == id)
            return item;
    }
    qWarning("no item for %s", qPrintable(id));
    // With no matching id it warns and returns a default MediaItem.
    return {};
}

QList<MediaItem> TransferRig::itemsFor(const QList<std::shared_ptr<ic::sim::SimFile>> &files) const
{
    QList<MediaItem> items;
    for (const auto &file : files)
        items.append(itemFor(file));
    return items;
}

TransferOptions TransferRig::options(bool deleteAfter) const
{
    TransferOptions options;
    options.destinationURL = destination;
    options.deleteFromDeviceAfterTransfer = deleteAfter;
    return options;
}

bool TransferRig::run(const QList<MediaItem> &items, const TransferOptions &options)
{
    auto task = engine->start(items, options);
    // False if the task is not ready within 30 s.
    return QTest::qWaitFor([&task] { return task.isReady(); }, 30000);
}

QStringList TransferRig::filesOnDisk() const
{
    QStringList files;
    QDirIterator it(root.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(root.path()).relativeFilePath(it.next()));
    files.sort();
    return files;
}

QByteArray TransferRig::contents(const QString &relativePath) const
{
    QFile file(QDir(root.path()).filePath(relativePath));
    // The marker makes a missing file fail a content comparison visibly.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

DiagnosticCapture::DiagnosticCapture()
{
    // The sink captures the shared mutex and list, and appends under the lock that lines() also
    // takes.
    TransferEngine::setDiagnosticSink([mutex = m_mutex, lines = m_lines](const QString &line) {
        QMutexLocker lock(mutex.get());
        lines->append(line);
    });
}

DiagnosticCapture::~DiagnosticCapture()
{
    // Clearing the sink stops the engine writing to this capture.
    TransferEngine::setDiagnosticSink({});
}

QStringList DiagnosticCapture::lines() const
{
    QMutexLocker lock(m_mutex.get());
    return *m_lines;
}

JobNotifications::JobNotifications(TransferEngine &engine)
    : m_engine(engine)
{
    QObject::connect(&engine, &TransferEngine::jobsChanged, &engine, [engine = &engine, counts = m_counts] {
        for (const auto &job : engine->jobs()) {
            const TransferJob *key = job.get();
            // Counts are keyed by the job's raw pointer.
            QObject::connect(job.get(), &TransferJob::stateChanged, [counts, key] { ++(*counts)[key].state; });
            QObject::connect(job.get(), &TransferJob::bytesTransferredChanged, [counts, key] { ++(*counts)[key].bytes; });
            QObject::connect(job.get(), &TransferJob::errorMessageChanged, [counts, key] { ++(*counts)[key].message; });
        }
    });
}

JobNotifications::Counts JobNotifications::of(int jobIndex) const
{
    // An out-of-range index yields a null key, and an unknown key yields zeroed Counts.
    return m_counts->value(m_engine.jobs().value(jobIndex).get());
}
