// Renders the main window over the simulated service in each of its states
// and writes one PNG per state.

#include "app/ContentView.h"
#include "app/DeviceRow.h"
#include "app/DeviceSidebar.h"
#include "app/PillButton.h"
#include "app/SectionLabel.h"
#include "app/SelectablePill.h"
#include "app/Theme.h"
#include "app/ThickBar.h"
#include "app/ZelkApp.h"
#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {

constexpr QSize kWindowSize(1000, 640);

bool save(QWidget &window, const QDir &dir, const QString &name)
{
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void clickRow(ContentView &window, int index)
{
    DeviceRow *row = window.sidebar()->rows().value(index);
    if (row)
        QTest::mouseClick(row, Qt::LeftButton);
}

// The shared controls in their states, on the page colour.
std::unique_ptr<QWidget> controlsSheet()
{
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, Theme::canvas());
    page->setPalette(palette);
    auto *column = new QVBoxLayout(page.get());
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    const auto row = [&](std::initializer_list<QWidget *> widgets) {
        auto *line = new QHBoxLayout;
        line->setSpacing(12);
        for (QWidget *w : widgets)
            line->addWidget(w);
        line->addStretch(1);
        column->addLayout(line);
    };
    column->addWidget(new SectionLabel(QStringLiteral("Folder structure")));
    row({new PillButton(QStringLiteral("Select all"), std::nullopt, PillButton::Style::outlined, true, {}),
         new PillButton(QStringLiteral("Deselect all"), std::nullopt, PillButton::Style::outlined, false, {}),
         new PillButton(QStringLiteral("Transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled, true, {}),
         new PillButton(QStringLiteral("Transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled, false,
                        {})});
    row({new SelectablePill(QStringLiteral("Photos"), true, {}), new SelectablePill(QStringLiteral("Videos"), false, {}),
         new SelectablePill(QStringLiteral("Last 7 days"), false, {})});
    for (double progress : {0.0, 0.25, 0.7, 1.0})
        column->addWidget(new ThickBar(progress, 8));
    column->addWidget(new ThickBar(0.4, 4));
    column->addStretch(1);
    page->resize(720, 330);
    return page;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ZELK_SCREENSHOT_DIR));
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir.path()));
        return 1;
    }

    // The pointer rests away from the window, so that nothing shows hover.
    QCursor::setPos(-1000, -1000);

    bool ok = true;
    {
        const std::unique_ptr<QWidget> controls = controlsSheet();
        ok = save(*controls, dir, QStringLiteral("controls"));
    }

    ic::sim::SimService service;
    ZelkApp app(service.browser());
    ContentView *window = app.openWindow();
    window->resize(kWindowSize);
    service.waitForIdle();

    ok = save(*window, dir, QStringLiteral("welcome")) && ok;

    service.addCamera({QStringLiteral("00008110-001A"), QStringLiteral("Anna's iPhone"), std::nullopt});
    service.addCamera({QStringLiteral("00008027-0042"), QStringLiteral("iPad Pro"), std::nullopt});
    service.addCamera({QStringLiteral("usb:002,007"), QStringLiteral("Canon EOS R6"), std::nullopt});
    service.waitForIdle();
    ok = save(*window, dir, QStringLiteral("devices")) && ok;

    clickRow(*window, 0);
    service.waitForIdle();
    ok = save(*window, dir, QStringLiteral("device-selected")) && ok;

    return ok ? 0 : 1;
}
