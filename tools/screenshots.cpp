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
#include "browser/BrowserState.h"
#include "browser/DeleteAlert.h"
#include "browser/DeviceDetailView.h"
#include "browser/FilterBar.h"
#include "browser/FolderChooser.h"
#include "browser/MediaBrowserView.h"
#include "browser/MediaGrid.h"
#include "browser/SwitchToggle.h"
#include "browser/TransferOptionsSheet.h"
#include "browser/TransferProgressSheet.h"
#include "core/Attachment.h"
#include "core/DeviceManager.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/sim/SimService.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QDateEdit>
#include <QBuffer>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QTest>

#include <cstdio>
#include <memory>

namespace {


// Processes events three times and then grabs the widget. A false return never stops the run,
// because callers write `ok = save(...) && ok`, which calls save before looking at ok. The one
// exception is the running progress shot, where the order is reversed.
bool save(QWidget &window, const QDir &dir, const QString &name)
{
    // Layout requests and deferred refreshes settle before the picture.
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    // Each state becomes `<name>.png` inside the output folder, so taking the same name twice
    // overwrites the earlier picture.
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    // grab() renders the widget into a pixmap even when it was never shown on screen. save() picks
    // PNG from the file's suffix.
    if (!window.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    // On success, only the written path goes to stdout. Failures go to stderr, so a caller can
    // collect the written files from the output.
    std::printf("%s\n", qPrintable(path));
    return true;
}

void clickRow(ContentView &window, int index)
{
    // QList::value gives null for an index past the end, so asking for a row the sidebar lacks
    // clicks nothing and reports nothing.
    DeviceRow *row = window.sidebar()->rows().value(index);
    if (row)
        QTest::mouseClick(row, Qt::LeftButton);
}

// The shared controls in their states, on the page colour.
std::unique_ptr<QWidget> controlsSheet()
{
    // The layouts reparent every widget made with new below to the page, so the unique_ptr that
    // owns the page also frees all of them.
    auto page = std::make_unique<QWidget>();
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    // Together with autoFillBackground, the Window role paints the theme's canvas colour behind
    // the controls. Otherwise the grab would show the default window colour.
    palette.setColor(QPalette::Window, Theme::canvas());
    page->setPalette(palette);
    auto *column = new QVBoxLayout(page.get());
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    // Each call appends one horizontal line of widgets. The trailing stretch packs them to the
    // left instead of spreading them over the width.
    const auto row = [&](std::initializer_list<QWidget *> widgets) {
        auto *line = new QHBoxLayout;
        line->setSpacing(12);
        for (QWidget *w : widgets)
            line->addWidget(w);
        line->addStretch(1);
        column->addLayout(line);
    };
    column->addWidget(new SectionLabel(QStringLiteral("Folder structure")));
    // The two outlined and the two filled buttons each form a pair that differs only in the fourth
    // argument, true or false, so both of its states appear side by side.
    row({new PillButton(QStringLiteral("Select all"), std::nullopt, PillButton::Style::outlined, true, {}),
         new PillButton(QStringLiteral("Deselect all"), std::nullopt, PillButton::Style::outlined, false, {}),
         new PillButton(QStringLiteral("Transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled, true, {}),
         new PillButton(QStringLiteral("Transfer"), QStringLiteral("arrow.down"), PillButton::Style::filled, false,
                        {})});
    // Only the first pill is constructed with true.
    row({new SelectablePill(QStringLiteral("Photos"), true, {}), new SelectablePill(QStringLiteral("Videos"), false, {}),
         new SelectablePill(QStringLiteral("Last 7 days"), false, {})});
    // Four bars at 0, 25, 70 and 100 percent with 8 as the second argument, then one at 40 percent
    // with 4 below them.
    for (double progress : {0.0, 0.25, 0.7, 1.0})
        column->addWidget(new ThickBar(progress, 8));
    column->addWidget(new ThickBar(0.4, 4));
    column->addStretch(1);
    // The page is never shown, so nothing else lays it out. This fixed size is the size that
    // grab() renders.
    page->resize(720, 330);
    return page;
}


// The options sheet as it opens, and with a chosen drive, a custom subfolder
// and deletion switched on.
bool optionsSheets(const QDir &dir)
{
    // Each sheet below gets its own shot, and a failed save only clears ok.
    bool ok = true;
    {
        // The braces destroy this first sheet before the second one is built, so the two never
        // exist together.
        TransferOptionsSheet sheet(128, 734'500'000, {});
        sheet.show();
        ok = save(sheet, dir, QStringLiteral("options-sheet")) && ok;
    }
    // A new sheet whose state the following clicks change before its picture is taken.
    TransferOptionsSheet sheet(1, 2'400'000, {});
    sheet.show();
    setFolderChooser([](QWidget *, const QString &, const QString &) {
        return std::optional<QString>(QStringLiteral("/media/anna/Photos SSD/Imports/iPhone/Camera Roll/2026"));
    });
    QTest::mouseClick(sheet.changeButton(), Qt::LeftButton);
    setFolderChooser({});
    // The custom-subfolder mode is picked before its text field is filled.
    QTest::mouseClick(sheet.folderModePill(FolderMode::customSubfolder), Qt::LeftButton);
    sheet.subfolderField()->setText(QStringLiteral("iPhone-Import-May-2026"));
    // Clicking the switch turns deletion after transfer on, which is what the shot's name records.
    QTest::mouseClick(sheet.deleteSwitch(), Qt::LeftButton);
    ok = save(sheet, dir, QStringLiteral("options-sheet-custom-delete")) && ok;

    // The question before deleting.
    {
        // With a null parent the alert is its own top-level widget, so the grab holds only the
        // alert.
        DeleteAlert alert(QStringLiteral("Really delete from device?"),
                          QStringLiteral("Files will be permanently removed from your iPhone/iPad after successful "
                                         "transfer."),
                          QStringLiteral("Cancel"), QStringLiteral("Transfer and delete"), nullptr);
        alert.show();
        ok = save(alert, dir, QStringLiteral("delete-alert")) && ok;
    }

    // Over a window of the least size: the sheet is as high as the window,
    // its sections scroll above the buttons.
    QWidget window;
    // The parent window is sized here and never shown.
    window.resize(900, 633);
    // Parented to the small window, this sheet takes its height from it. Its sections then have to
    // scroll above the buttons.
    TransferOptionsSheet low(12, 48'000'000, {}, &window);
    low.show();
    QTest::mouseClick(low.folderModePill(FolderMode::customSubfolder), Qt::LeftButton);
    QTest::mouseClick(low.deleteSwitch(), Qt::LeftButton);
    ok = save(low, dir, QStringLiteral("options-sheet-least-window")) && ok;
    return ok;
}

// The progress sheet over a run on the simulated service: mid-run with a
// saved, a failed, a transferring and pending files, then at its end, and
// a run that deletes from a locked device.
bool progressSheets(const QDir &dir)
{
    // A service and manager of its own, apart from the one in main, so these files and this device
    // never show in the main window.
    ic::sim::SimService service;
    auto manager = DeviceManager::create(service.browser());
    auto camera = service.addCamera({QStringLiteral("00008110-001A"), QStringLiteral("Anna's iPhone"), std::nullopt});
    // Waits until the manager has seen the new device; attaching below depends on it.
    service.waitForIdle();
    const QDateTime date(QDate(2026, 5, 3), QTime(10, 0));
    // Each file has `size` bytes of 'x' and the same creation time. For example, size 640'000
    // gives a 640,000-byte file.
    const auto file = [&](const char *name, qint64 size) {
        ic::sim::FileSpec spec;
        spec.name = QString::fromLatin1(name);
        spec.content = QByteArray(size, 'x');
        spec.creationDate = date;
        return spec;
    };
    auto saved = file("IMG_4501.HEIC", 2'310'000);
    auto failed = file("IMG_4502_with_a_rather_long_name_from_a_shared_album_that_goes_on.MOV", 48'200'000);
    // The download error makes the second file fail during the run.
    failed.downloadError = QStringLiteral("The file could not be read from the device.");
    auto slow = file("IMG_4503.HEIC", 1'850'000);
    slow.downloadDelay = std::chrono::milliseconds(1500);
    camera->addItems({camera->makeFile(saved), camera->makeFile(failed), camera->makeFile(slow),
                      camera->makeFile(file("IMG_4504.JPG", 3'120'000)), camera->makeFile(file("IMG_4505.PNG", 640'000))});
    camera->completeCatalogue();

    auto library = MediaLibrary::create();
    auto engine = TransferEngine::create();
    attachCamera(*manager, QStringLiteral("00008110-001A"), library, engine);
    if (!QTest::qWaitFor([&] { return !library->isLoading(); }, 10000))
        return false;

    // The destination folder and everything copied into it are removed when the function returns.
    QTemporaryDir destination;
    TransferOptions options;
    options.destinationURL = destination.path();
    // One sheet follows the engine through all three runs below, so each later shot shows the
    // newest run.
    TransferProgressSheet sheet(engine, {});
    sheet.show();
    auto run = engine->start(library->items(), options);
    // True once all five jobs exist and the job at index 2, the delayed file, is transferring.
    const auto thirdTransferring = [&] {
        return engine->jobs().size() == 5 && engine->jobs()[2]->state() == TransferJob::State::transferring;
    };
    bool ok = QTest::qWaitFor(thirdTransferring, 10000);
    // `ok && save` skips the running shot when the wait timed out, because a picture taken then
    // would not show that state.
    ok = ok && save(sheet, dir, QStringLiteral("progress-sheet-running"));
    // The wait comes first, so it runs even after an earlier failure. The finished shot is taken
    // either way.
    ok = QTest::qWaitFor([&] { return run.isReady(); }, 30000) && ok;
    ok = save(sheet, dir, QStringLiteral("progress-sheet-done")) && ok;

    // Deleting from a locked device: the warning, and the saved files keep
    // their delete failure.
    camera->setLocked(true);
    // The saved files are now to be deleted from the device, which is locked at this point.
    options.deleteFromDeviceAfterTransfer = true;
    QList<MediaItem> items = library->items();
    // Removes the item at index 1 of the library's list, so the last two runs use only the
    // remaining items.
    items.removeAt(1);
    auto lockedRun = engine->start(items, options);
    ok = QTest::qWaitFor([&] { return lockedRun.isReady(); }, 30000) && ok;
    ok = save(sheet, dir, QStringLiteral("progress-sheet-locked")) && ok;

    // Unlocked: each saved file is deleted from the device.
    camera->setLocked(false);
    // The same items and options again, now that the device is unlocked.
    auto deletingRun = engine->start(items, options);
    ok = QTest::qWaitFor([&] { return deletingRun.isReady(); }, 30000) && ok;
    ok = save(sheet, dir, QStringLiteral("progress-sheet-deleted")) && ok;
    return ok;
}

// A made-up photo: a sky in the file's own hue over darker ground, with
// a sun; some are upright, so the crop of the square shows.
QByteArray picture(int index)
{
    // Every fourth picture, starting at index 2, is 120 by 160 pixels; all others are 160 by 120.
    // Indices 2, 6 and 10 are upright.
    const bool upright = index % 4 == 2;
    QImage image(upright ? QSize(120, 160) : QSize(160, 120), QImage::Format_RGB32);
    // The hue steps 47 degrees per picture and wraps at 360. Index 8 gives 376 mod 360 = 16.
    const int hue = (index * 47) % 360;
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, image.height());
    sky.setColorAt(0, QColor::fromHsv(hue, 90, 250));
    // The sky shades from the file's hue near the top to a hue 30 degrees on, for example 16 to 46
    // for index 8.
    sky.setColorAt(1, QColor::fromHsv((hue + 30) % 360, 160, 200));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    // The sun takes the opposite hue, 180 degrees away. It is drawn with radius 14 at 70 percent
    // of the width and 30 percent of the height.
    p.setBrush(QColor::fromHsv((hue + 180) % 360, 60, 255));
    p.drawEllipse(QPointF(image.width() * 0.7, image.height() * 0.3), 14, 14);
    p.setBrush(QColor::fromHsv((hue + 90) % 360, 140, 110));
    // The ground starts at 65 percent of the height. The rectangle is as tall as the whole image,
    // and the part past the bottom edge is clipped.
    p.drawRect(QRectF(0, image.height() * 0.65, image.width(), image.height()));
    // Painting must end before the image is encoded, or the JPEG could miss what was drawn.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The picture is encoded as JPEG at quality 80 into memory. If encoding fails, the returned
    // bytes are empty.
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

// The connected device's browser with its grid: thumbnails from the device,
// one file without any, videos, a few selected and one under the pointer.
bool browserGrid(ContentView &window, ic::sim::SimService &service, ic::sim::SimCamera &camera, const QDir &dir)
{
    // File i is created i hours before this time, so the grid's order follows i.
    const QDateTime newest(QDate(2026, 5, 3), QTime(18, 30));
    ic::CameraItemList files;
    for (int i = 0; i < 40; ++i) {
        ic::sim::FileSpec spec;
        // Files 3, 10, 17, 24, 31 and 38 are videos, six of the forty.
        const bool video = i % 7 == 3;
        spec.name = i == 5 ? QStringLiteral("IMG_4505_edited_from_a_shared_album_with_a_long_name.JPG")
                           : QStringLiteral("IMG_%1.%2").arg(4500 + i).arg(video ? "MOV" : "HEIC");
        spec.uti = video ? QStringLiteral("com.apple.quicktime-movie") : QStringLiteral("public.heic");
        // Videos grow by 1,000,000 bytes per index and photos by 137,000. File 3 has 51,200,000
        // bytes and file 1 has 1,337,000.
        spec.size = video ? 48'200'000 + i * 1'000'000 : 1'200'000 + i * 137'000;
        spec.creationDate = newest.addSecs(-3600 * i);
        // File 6 is the one without a thumbnail.
        if (i != 6)
            spec.thumbnail = picture(i);
        files.push_back(camera.makeFile(spec));
    }
    camera.addItems(files);
    camera.completeCatalogue();
    service.waitForIdle();

    // The cast relies on main having clicked row 0 before this call. If the detail is not a
    // DeviceDetailView, the cast is null and the function gives up.
    auto *detail = qobject_cast<DeviceDetailView *>(window.detail());
    if (!detail || !detail->connectButton())
        return false;
    detail->connectButton()->click();
    MediaBrowserView *browser = nullptr;
    // Also stores the browser, which exists only after connecting. It is ready once its library
    // has stopped loading and the grid is the main area.
    const auto loaded = [&] {
        browser = detail->browser();
        return browser && browser->state().library() && !browser->state().library()->isLoading()
            && browser->currentMainArea() == browser->grid();
    };
    if (!QTest::qWaitFor(loaded, 10000))
        return false;
    MediaGrid &grid = *browser->grid();
    // The tiles in view are those from first up to, but not including, end.
    const auto [first, end] = grid.tilesInView();
    const auto library = browser->state().library();
    // Every tile in view but the one without a thumbnail has its picture.
    if (!QTest::qWaitFor([&] { return library->thumbnailCache().size() >= end - first - 1; }, 10000))
        return false;
    // They are decoded off the main thread; a paint starts the decodes of those in view.
    const auto decoded = [&] {
        // repaint() paints right away instead of later. That paint queues the decodes of the
        // visible tiles, so the loop ends only once none are pending.
        grid.viewport()->repaint();
        return grid.imageCache().pendingCount() == 0;
    };
    if (!QTest::qWaitFor(decoded, 10000))
        return false;

    const FilteredList &shown = browser->state().filtered();
    // Selects the filtered items at positions 1, 2, 3 and 8.
    browser->state().setSelectedIDs({shown[1].id, shown[2].id, shown[3].id, shown[8].id});
    browser->state().setLastSelectedIndex(8);
    // main moved the real pointer away, so hover over tile 4 comes from a synthetic move to its
    // centre instead. The short wait lets the hover repaint.
    const QPointF over = grid.tileFrame(4).center();
    QMouseEvent move(QEvent::MouseMove, over, grid.viewport()->mapToGlobal(over), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(grid.viewport(), &move);
    QTest::qWait(50);
    bool ok = save(window, dir, QStringLiteral("browser-grid"));

    // At the window's least size the bottom bar's summary gives way first.
    const QSize size = window.size();
    // The window goes back to its earlier size afterwards, so the next function starts at the
    // launch size.
    window.resize(window.minimumSize());
    ok = save(window, dir, QStringLiteral("browser-grid-narrow")) && ok;
    window.resize(size);
    return ok;
}

// The media browser: loading with files counted, loaded with both bars and
// a top-N selection, the custom date row, and the unlock hint in accent.
bool browserStates(ContentView &window, ic::sim::SimService &service,
                   const std::shared_ptr<ic::sim::SimCamera> &camera, const QDir &dir)
{
    // The detail is fetched again on each call, because selecting a row or connecting can give the
    // window a different detail view.
    const auto detail = [&window] { return qobject_cast<DeviceDetailView *>(window.detail()); };
    ic::CameraItemList files;
    for (int i = 0; i < 48; ++i) {
        ic::sim::FileSpec spec;
        // Every fifth file, starting at index 0, is a movie.
        spec.name = QStringLiteral("IMG_%1.%2").arg(4100 + i).arg(i % 5 == 0 ? QStringLiteral("MOV") : QStringLiteral("HEIC"));
        spec.uti = i % 5 == 0 ? QStringLiteral("com.apple.quicktime-movie") : QStringLiteral("public.heic");
        // Movies get 90,000,000 extra bytes. File 5 has 1,500,000 + 5 × 2,300,000 + 90,000,000 =
        // 103,000,000 bytes, and file 7 has 17,600,000.
        spec.size = 1'500'000 + qint64(i % 9) * 2'300'000 + (i % 5 == 0 ? 90'000'000 : 0);
        // The files are created one day apart.
        spec.creationDate = QDateTime(QDate(2024, 4, 1).addDays(i), QTime(10, 0));
        files.push_back(camera->makeFile(spec));
    }
    // The catalogue is not completed yet, so the library keeps loading after counting the files.
    // That is the loading shot.
    camera->addItems(files);
    clickRow(window, 2);
    service.waitForIdle();
    if (!detail() || !detail()->connectButton())
        return false;
    QTest::mouseClick(detail()->connectButton(), Qt::LeftButton);
    service.waitForIdle();
    if (!detail()->browser())
        return false;
    // The wait is for all 48 items while loading is still going on.
    bool ok = QTest::qWaitFor([&] { return detail()->library()->items().size() == 48; }, 5000);
    ok = save(window, dir, QStringLiteral("browser-loading")) && ok;

    // Ending the catalogue now lets loading finish before the loaded shot.
    camera->completeCatalogue();
    service.waitForIdle();
    ok = QTest::qWaitFor([&] { return !detail()->library()->isLoading(); }, 5000) && ok;
    BrowserState &state = detail()->browser()->state();
    // Selects the top 10 items.
    state.selectTop(10);
    QCoreApplication::processEvents();
    ok = save(window, dir, QStringLiteral("browser")) && ok;

    LibraryFilter filter = state.filter();
    // A custom preset with a range limited to the days from file 9 to file 29.
    filter.datePreset = DatePreset::custom;
    filter.customFrom = QDateTime(QDate(2024, 4, 10), QTime(0, 0));
    filter.customTo = QDateTime(QDate(2024, 4, 30), QTime(0, 0));
    state.setFilter(filter);
    QCoreApplication::processEvents();
    ok = save(window, dir, QStringLiteral("browser-custom-range")) && ok;
    {
        // The From picker's calendar, as it opens below the field.
        QCalendarWidget *calendar = detail()->browser()->filterBar()->fromPicker()->calendarWidget();
        // The calendar is never opened as a popup, so it is given its hint size here. Otherwise
        // the grab would have no useful size.
        calendar->resize(calendar->sizeHint());
        calendar->setSelectedDate(filter.customFrom.date());
        ok = save(*calendar, dir, QStringLiteral("date-picker-calendar")) && ok;
    }
    // The least window: the preset row fades where it is cut.
    {
        const QSize size = window.size();
        window.resize(window.minimumSize());
        ok = save(window, dir, QStringLiteral("browser-custom-range-narrow")) && ok;
        window.resize(size);
    }

    // A device that lists nothing: the hint turns to the accent colour.
    BrowserState::setLoadingHintDelay(std::chrono::milliseconds(1));
    // The device at row 1 is given no files and no finished catalogue here, so its library keeps
    // loading.
    clickRow(window, 1);
    service.waitForIdle();
    // If no connect button is found, this state is skipped without clearing ok.
    if (detail() && detail()->connectButton()) {
        QTest::mouseClick(detail()->connectButton(), Qt::LeftButton);
        service.waitForIdle();
        ok = QTest::qWaitFor([&] { return detail()->browser() && detail()->browser()->state().loadingExceeded10s(); }, 5000) && ok;
        QCoreApplication::processEvents();
        ok = save(window, dir, QStringLiteral("browser-loading-unlock-hint")) && ok;
    }
    BrowserState::setLoadingHintDelay(std::chrono::milliseconds(10000));
    return ok;
}

// A device whose session cannot be opened: the failure, its reason and
// "Connect again", at the launch size and at the least size.
bool failureView(ContentView &window, ic::sim::SimService &service, const QDir &dir)
{
    // The session error makes opening a session fail with the given reason as its text.
    auto camera = service.addCamera({QStringLiteral("usb:001,009"), QStringLiteral("Nikon Z 6"), std::nullopt});
    camera->setSessionError(QStringLiteral(
        "Files is using this device and did not let go of it. Close it, or unmount the device in the file "
        "manager, and connect again."));
    service.waitForIdle();
    const QList<DeviceRow *> rows = window.sidebar()->rows();
    if (rows.isEmpty())
        return false;
    // Clicks the last row, which relies on the device just added being listed last.
    QTest::mouseClick(rows.last(), Qt::LeftButton);
    auto *detail = qobject_cast<DeviceDetailView *>(window.detail());
    if (!detail || !detail->connectButton())
        return false;
    QTest::mouseClick(detail->connectButton(), Qt::LeftButton);
    service.waitForIdle();
    const auto failed = [&] {
        // The failure is visible once the browser's main area is its failure view.
        return detail->browser() && detail->browser()->currentMainArea() == detail->browser()->failureView();
    };
    if (!QTest::qWaitFor(failed, 5000))
        return false;
    // The shot at the current size comes first, then one at the minimum size, after which the size
    // is restored.
    bool ok = save(window, dir, QStringLiteral("browser-failure"));
    const QSize size = window.size();
    window.resize(window.minimumSize());
    ok = save(window, dir, QStringLiteral("browser-failure-narrow")) && ok;
    window.resize(size);
    return ok;
}

// A sidebar with more devices than it can show: its bar lies over the
// list's margin, and the names keep their width.
bool manyDevices(const QDir &dir)
{
    // A separate service and window, so the nine devices do not join the main window's list.
    ic::sim::SimService service;
    auto manager = DeviceManager::create(service.browser());
    ContentView window(manager, &DeviceDetailView::create);
    // At the minimum size, nine rows are more than the sidebar can show.
    window.resize(window.minimumSize());
    window.show();
    const char *names[] = {"Anna's iPhone", "iPad Pro", "Canon EOS R6", "Nikon Z 6", "Sony Alpha 7 IV",
                           "Fujifilm X-T5", "GoPro HERO12 Black", "Ben's iPhone", "Olympus OM-1"};
    int i = 0;
    for (const char *name : names)
        service.addCamera({QStringLiteral("dev-%1").arg(i++), QString::fromUtf8(name), std::nullopt});
    service.waitForIdle();
    return save(window, dir, QStringLiteral("devices-scrolling"));
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Zelk"));
    // The first argument, if given, is the output folder. Otherwise it is the folder fixed at
    // build time.
    const QDir dir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(ZELK_SCREENSHOT_DIR));
    // mkpath also succeeds when the folder already exists. Only a failure to create it ends the
    // program before any shot.
    if (!QDir().mkpath(dir.path())) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(dir.path()));
        return 1;
    }

    // The pointer rests away from the window, so that nothing shows hover.
    QCursor::setPos(-1000, -1000);

    bool ok = true;
    {
        // The controls sheet is destroyed at the end of the braces, before the app window is
        // created.
        const std::unique_ptr<QWidget> controls = controlsSheet();
        ok = save(*controls, dir, QStringLiteral("controls"));
    }

    ic::sim::SimService service;
    ZelkApp app(service.browser(), &DeviceDetailView::create);
    ContentView *window = app.openWindow();
    // The size a window opens at on a large screen.
    window->resize(ContentView::launchSize(QSize()));
    // Lets the service settle before the welcome shot, which has no devices.
    service.waitForIdle();

    ok = save(*window, dir, QStringLiteral("welcome")) && ok;

    // The first and third devices are kept for the browser functions below. The second is reached
    // only through its sidebar row.
    auto phone = service.addCamera({QStringLiteral("00008110-001A"), QStringLiteral("Anna's iPhone"), std::nullopt});
    service.addCamera({QStringLiteral("00008027-0042"), QStringLiteral("iPad Pro"), std::nullopt});
    const auto canon = service.addCamera({QStringLiteral("usb:002,007"), QStringLiteral("Canon EOS R6"), std::nullopt});
    service.waitForIdle();
    ok = save(*window, dir, QStringLiteral("devices")) && ok;

    // Row 0 stays selected for browserGrid, which connects the selected device.
    clickRow(*window, 0);
    service.waitForIdle();
    ok = save(*window, dir, QStringLiteral("device-selected")) && ok;

    // The order matters: browserStates clicks rows 2 and 1, and failureView adds a fourth device
    // to this window. Each call still runs after a failure, because ok comes last.
    ok = browserGrid(*window, service, *phone, dir) && ok;
    ok = browserStates(*window, service, canon, dir) && ok;
    ok = failureView(*window, service, dir) && ok;
    ok = manyDevices(dir) && ok;
    ok = optionsSheets(dir) && ok;
    ok = progressSheets(dir) && ok;

    // The exit status is 1 if any shot or wait failed, 0 otherwise.
    return ok ? 0 : 1;
}
