#include "core/MediaLibrary.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

// The application can end while a queued call still holds the last
// reference to a library with an armed flush: the library then dies inside
// the application's own teardown, after the flush timer (a child of the
// application) is gone and while the posted events are being dropped.
// That must neither touch the deleted timer nor post an event there,
// which deadlocks.
static int quitWithLibraryHeldByQueuedCall(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    auto library = MediaLibrary::create();
    library->scheduleFlush();
    QMetaObject::invokeMethod(&app, [library] {}, Qt::QueuedConnection);
    return 0;
}

class TestMediaLibraryTeardown : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void applicationEndsWithLibraryInQueuedCall()
    {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--quit-child")});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(60000);
        if (!ended)
            child.kill();
        QVERIFY2(ended, "the application hung while ending");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
    }
};

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--quit-child") == 0)
        return quitWithLibraryHeldByQueuedCall(argc, argv);
    QCoreApplication app(argc, argv);
    TestMediaLibraryTeardown test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_medialibrary_teardown.moc"
