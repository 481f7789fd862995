#include "app_fixture.h"

#include "app/ContentView.h"
#include "app/ZelkApp.h"
#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QTest>
#include <QXmlStreamReader>

namespace {

const QString DataDir = QStringLiteral(ZELK_DATA_DIR);

// The keys of a desktop entry's main group. (QSettings reads ';' as the
// start of a comment, so it cannot read a desktop file.)
QHash<QString, QString> desktopEntry(const QString &path)
{
    QHash<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'['))
            inMainGroup = line == QLatin1String("[Desktop Entry]");
        else if (inMainGroup && line.contains(u'='))
            keys.insert(line.section(u'=', 0, 0), line.section(u'=', 1));
    }
    return keys;
}

struct Metainfo {
    QString id;
    QString launchable;
};

Metainfo metainfo(const QString &path)
{
    Metainfo info;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return info;
    QXmlStreamReader xml(&file);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("id"))
            info.id = xml.readElementText();
        else if (xml.name() == QLatin1String("launchable"))
            info.launchable = xml.readElementText();
    }
    return info;
}

QImage render(const QIcon &icon, int size)
{
    return icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

class TestAppIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void launcherEntryNamesTheApplication();
    void windowIconIsTheInstalledIcon_data();
    void windowIconIsTheInstalledIcon();
};

// The desktop links a window to its launcher by the desktop file name, finds
// the icon by the entry's Icon key and the metadata by its id: a name that
// drifts in one of them breaks the link without any error.
void TestAppIdentity::launcherEntryNamesTheApplication()
{
    ic::sim::SimService service;
    ZelkApp app(service.browser(), &RecordDetail::create);
    const QString appId = QGuiApplication::desktopFileName();
    QVERIFY(!appId.isEmpty());

    const QHash<QString, QString> entry = desktopEntry(DataDir + u'/' + appId + QStringLiteral(".desktop"));
    QVERIFY2(!entry.isEmpty(), qPrintable(appId));
    QCOMPARE(entry.value(QStringLiteral("Exec")), QStringLiteral("zelk"));
    QCOMPARE(entry.value(QStringLiteral("Icon")), appId);
    QVERIFY(QFile::exists(DataDir + QStringLiteral("/icons/") + appId + QStringLiteral(".svg")));

    const Metainfo info = metainfo(DataDir + u'/' + appId + QStringLiteral(".metainfo.xml"));
    QCOMPARE(info.id, appId);
    QCOMPARE(info.launchable, appId + QStringLiteral(".desktop"));
}

void TestAppIdentity::windowIconIsTheInstalledIcon_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("menu") << 16;
    QTest::newRow("title bar") << 32;
    QTest::newRow("switcher") << 128;
}

// The built-in icon is drawn (Qt's SVG plugin is there) and is the very icon
// that is installed for the launcher.
void TestAppIdentity::windowIconIsTheInstalledIcon()
{
    QFETCH(int, size);
    ic::sim::SimService service;
    ZelkApp app(service.browser(), &RecordDetail::create);
    ContentView *window = app.openWindow();

    const QImage shown = render(window->windowIcon(), size);
    QCOMPARE(shown.size(), QSize(size, size));
    int opaque = 0;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x)
            opaque += qAlpha(shown.pixel(x, y)) == 255 ? 1 : 0;
    }
    QVERIFY2(opaque > size * size / 2, qPrintable(QString::number(opaque)));

    const QString installed =
        DataDir + QStringLiteral("/icons/") + QGuiApplication::desktopFileName() + QStringLiteral(".svg");
    QCOMPARE(shown, render(QIcon(installed), size));
}

QTEST_MAIN(TestAppIdentity)
#include "tst_appidentity.moc"
