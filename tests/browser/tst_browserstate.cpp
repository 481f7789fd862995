/*
 * Drives BrowserState over a BrowserRig's library and checks when its filtered list is rebuilt,
 * how the selection commands set ids and the anchor, which changes reach the bars, how the
 * slow-loading hint behaves and which files a transfer takes. Each test builds its own rig, loads
 * camera files and calls appear() before expecting a list, because construction alone builds
 * nothing. Filter and library changes apply only at the next update, so the tests call settle() to
 * deliver posted events. They wait with noFlushTask() until the library's pending flush has run.
 * init() restores the long hint delay before every test, since unlockHint shortens it.
 */
#include "browser_fixture.h"

#include "core/ByteCount.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

namespace {

using Kind = MediaItem::MediaKind;

// Turns a list into a set so selections compare without regard to order; repeated ids collapse
// into one.
QSet<QString> idSet(const QStringList &ids)
{
    return QSet<QString>(ids.begin(), ids.end());
}

// The library's step has run: no flush is armed.
bool noFlushTask()
{
    // Looks only at the application object's direct children for a timer of that object name; an
    // empty result means no flush is pending, so QTRY_VERIFY on it waits until the timer is gone.
    return QCoreApplication::instance()
        ->findChildren<QTimer *>(QStringLiteral("MediaLibrary.flushTask"), Qt::FindDirectChildrenOnly)
        .isEmpty();
}

// Lets the browser's pending update run.
void settle()
{
    // Posted events, queued calls among them, are delivered first; processEvents then handles
    // whatever they posted in turn and any timers that are due.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

class TestBrowserState : public QObject {
    Q_OBJECT

private:
    // n photos, file i of (i % 7 + 1) * 1000 bytes, a day apart.
    static ic::CameraItemList photos(BrowserRig &rig, int n)
    {
        // Example: i = 9 gives P009.JPG, (9 % 7 + 1) * 1000 = 3000 bytes, dated nine days after
        // at(2024, 1, 1); sizes repeat every seven files.
        ic::CameraItemList files;
        for (int i = 0; i < n; ++i)
            files.push_back(rig.file(QStringLiteral("P%1.JPG").arg(i, 3, 10, QChar(u'0')), false, (i % 7 + 1) * 1000,
                                     at(2024, 1, 1).addDays(i)));
        return files;
    }

private Q_SLOTS:
    // Runs before every test, so only unlockHint, which sets 200 ms itself, sees a short delay.
    void init() { BrowserState::setLoadingHintDelay(std::chrono::milliseconds(10000)); }

    void refreshesOnlyAtItsMoments()
    {
        BrowserRig rig;
        QVERIFY(rig.load(photos(rig, 5)));
        BrowserState &state = *rig.state;
        // Each emission marks one rebuild of the filtered list.
        QSignalSpy runs(&state, &BrowserState::filteredChanged);

        // Nothing happens on construction.
        settle();
        QCOMPARE(runs.count(), 0);
        QVERIFY(state.filtered().isEmpty());

        state.appear();
        // appear() builds at once, without waiting for an update.
        QCOMPARE(runs.count(), 1);
        QCOMPARE(state.filtered().size(), 5);

        // A changed filter: one run at the next update; an equal one: none.
        LibraryFilter filter = state.filter();
        filter.showPhotos = false;
        state.setFilter(filter);
        // setFilter only schedules; the count moves at settle().
        QCOMPARE(runs.count(), 1);
        settle();
        QCOMPARE(runs.count(), 2);
        QVERIFY(state.filtered().isEmpty());
        // Setting a filter equal to the current one schedules nothing.
        state.setFilter(filter);
        settle();
        QCOMPARE(runs.count(), 2);
        // Changed and changed back before the update: nothing to see.
        filter.customTo = filter.customTo.addDays(-3);
        state.setFilter(filter);
        filter.customTo = filter.customTo.addDays(3);
        state.setFilter(filter);
        settle();
        QCOMPARE(runs.count(), 2);
        // A custom date counts as a change even while the preset is not custom.
        filter.customFrom = filter.customFrom.addDays(-1);
        filter.showPhotos = true;
        state.setFilter(filter);
        settle();
        QCOMPARE(runs.count(), 3);
        QCOMPARE(state.filtered().size(), 5);

        // Thumbnails, loading and selection changes do not rebuild.
        rig.library->requestThumbnail(state.filtered().at(0).id);
        state.selectAll();
        QVERIFY(rig.service.waitForIdle());
        settle();
        QCOMPARE(runs.count(), 3);

        // A record replaced within one update keeps the count: the old list stays.
        const QString replaced = state.filtered().at(0).id;
        // One removal plus one ingest in the same flush leaves the count at 5, so the state keeps
        // its old list: the removed id is still first and NEW.JPG is absent.
        rig.library->removeItem(replaced);
        rig.library->ingest(rig.file(QStringLiteral("NEW.JPG"), false, 42, at(2025, 1, 1)));
        rig.library->flushPending();
        settle();
        QCOMPARE(runs.count(), 3);
        QCOMPARE(state.filtered().at(0).id, replaced);
        QVERIFY(!state.filtered().ids().contains(rig.library->items().last().id));

        // A new count rebuilds, once.
        rig.library->removeItem(rig.library->items().first().id);
        rig.library->flushPending();
        settle();
        QCOMPARE(runs.count(), 4);
        QCOMPARE(state.filtered().size(), 4);
        QVERIFY(!state.filtered().ids().contains(replaced));
    }

    // Deletes during a transfer: however many files leave the library within
    // one step, the list changes once, keeps its order without them, and is
    // not sorted again; the selected bytes lose exactly theirs.
    void removalsOfOneStepAreFollowedAtOnce_data()
    {
        // Two sort orders, so the kept order is checked for both a date sort and a size sort.
        QTest::addColumn<SortMode>("sort");
        QTest::newRow("newest first") << SortMode::dateDesc;
        QTest::newRow("largest first") << SortMode::sizeDesc;
    }
    void removalsOfOneStepAreFollowedAtOnce()
    {
        QFETCH(SortMode, sort);
        BrowserRig rig;
        QVERIFY(rig.load(photos(rig, 40)));
        BrowserState &state = *rig.state;
        LibraryFilter filter = state.filter();
        filter.sortMode = sort;
        state.setFilter(filter);
        state.appear();
        state.selectAll();
        settle();
        // Waits out the flush left over from loading so the baselines below are stable.
        QTRY_VERIFY(noFlushTask());
        const QList<QString> before = state.filtered().ids();
        // Counts full rebuilds; the removals below must leave it unchanged.
        const int rebuilt = state.refreshCount();
        QSignalSpy itemsChanged(rig.library.get(), &MediaLibrary::itemsChanged);
        QSignalSpy listChanged(&state, &BrowserState::filteredChanged);

        QList<QString> gone;
        // Indices 1, 5, 9 … 37: ten of the forty ids.
        for (int i = 1; i < before.size(); i += 4)
            gone.append(before.at(i));
        for (const QString &id : gone)
            rig.library->removeItem(id); // as the engine does after each delete
        // The first three are removed a second time; a repeated removal must not count again.
        for (const QString &id : gone.mid(0, 3))
            rig.library->removeItem(id); // and the device's own report of it
        // Before the flush nothing is visible: no library signal and the same list.
        settle();
        QCOMPARE(itemsChanged.count(), 0);
        QCOMPARE(state.filtered().ids(), before);

        QTRY_VERIFY(noFlushTask());
        settle();
        QCOMPARE(itemsChanged.count(), 1);
        QCOMPARE(listChanged.count(), 1);
        // Expected is the old order with the ten gone, and no re-sort shows as an unchanged
        // refreshCount.
        QList<QString> expected = before;
        expected.removeIf([&](const QString &id) { return gone.contains(id); });
        QCOMPARE(state.filtered().ids(), expected);
        QCOMPARE(state.refreshCount(), rebuilt);
        // All forty were selected, so the selected bytes must equal the sum over the thirty left
        // in the library.
        qint64 bytes = 0;
        for (const MediaItem &item : rig.library->items())
            bytes += item.sizeBytes;
        QCOMPARE(state.selectedTotalBytes(), bytes);
        QCOMPARE(rig.library->items().size(), before.size() - gone.size());

        // A step that also adds builds the list again, with the new file in its place.
        rig.library->removeItem(expected.first());
        rig.library->ingest(rig.file(QStringLiteral("NEW.JPG"), false, 99'000, at(2030, 1, 1)));
        rig.library->ingest(rig.file(QStringLiteral("NEWER.JPG"), false, 98'000, at(2030, 1, 2)));
        rig.library->flushPending();
        settle();
        QCOMPARE(state.refreshCount(), rebuilt + 1);
        QCOMPARE(state.filtered().size(), expected.size() + 1);
        QVERIFY(!state.filtered().ids().contains(expected.first()));
    }

    void selectTopRuns_data()
    {
        // runs is how many rebuilds selectTop causes: from newest first it also switches the sort
        // to largest first, which adds the filter's rebuild.
        QTest::addColumn<SortMode>("sortBefore");
        QTest::addColumn<int>("runs");
        QTest::newRow("from newest first: its own run and the filter's") << SortMode::dateDesc << 2;
        QTest::newRow("already largest first: its own run only") << SortMode::sizeDesc << 1;
    }

    void selectTopRuns()
    {
        QFETCH(SortMode, sortBefore);
        QFETCH(int, runs);
        BrowserRig rig;
        QVERIFY(rig.load(photos(rig, 12)));
        BrowserState &state = *rig.state;
        LibraryFilter filter = state.filter();
        filter.sortMode = sortBefore;
        state.setFilter(filter);
        state.appear();
        settle();
        QSignalSpy spy(&state, &BrowserState::filteredChanged);
        state.selectTop(3);
        settle();
        QCOMPARE(spy.count(), runs);
        // Sizes cycle 1000..7000: 7000, 6000, then the first of two 5000s.
        QCOMPARE(state.filtered().at(3).filename, QStringLiteral("P011.JPG"));
        QCOMPARE(state.selectedIDs(), idSet({state.filtered().at(0).id, state.filtered().at(1).id, state.filtered().at(2).id}));
        QCOMPARE(state.filtered().at(2).filename, QStringLiteral("P004.JPG"));
        QVERIFY(state.isTopSelection());
        // The anchor sits on the last selected entry, index 2.
        QCOMPARE(state.lastSelectedIndex(), std::optional<qint64>(2));
    }

    void selectionCommands()
    {
        BrowserRig rig;
        ic::CameraItemList files = photos(rig, 120);
        // One 5,000,000-byte video makes 121 items beside the 120 photos.
        files.push_back(rig.file(QStringLiteral("CLIP.MOV"), true, 5'000'000, at(2024, 8, 1)));
        QVERIFY(rig.load(files));
        BrowserState &state = *rig.state;
        state.appear();
        QCOMPARE(state.filtered().size(), 121);
        QCOMPARE(state.selectionSummary(), QStringLiteral("Nothing selected"));

        // Select all while a selected video is hidden: it drops out.
        state.selectAll();
        QCOMPARE(state.selectedIDs().size(), 121);
        // selectAll puts the anchor on the last index, 120.
        QCOMPARE(state.lastSelectedIndex(), std::optional<qint64>(120));
        LibraryFilter filter = state.filter();
        filter.showVideos = false;
        state.setFilter(filter);
        settle();
        QCOMPARE(state.selectedIDs().size(), 121); // hiding does not deselect
        // Selecting all again replaces the selection with the 120 visible photos, dropping the
        // hidden video.
        state.selectAll();
        QCOMPARE(state.selectedIDs().size(), 120);
        QVERIFY(!state.selectionSummary().startsWith(QStringLiteral("Top")));

        // Top 500 of 120: all of them, the anchor on the last.
        state.selectTop(500);
        settle();
        QCOMPARE(state.selectedIDs().size(), 120);
        QCOMPARE(state.lastSelectedIndex(), std::optional<qint64>(119));
        QVERIFY(state.selectionSummary().startsWith(QStringLiteral("Top 120 selected \u00B7 ")));

        // Top 10; another sort mode drops "Top", largest first brings it back.
        state.selectTop(10);
        settle();
        QVERIFY(state.isTopSelection());
        QCOMPARE(state.selectionSummary(), QStringLiteral("Top 10 selected \u00B7 ") + formatByteCount(70000));
        filter = state.filter();
        // Name order keeps the ten ids and bytes but loses the "Top" wording.
        filter.sortMode = SortMode::nameAsc;
        state.setFilter(filter);
        settle();
        QCOMPARE(state.selectedIDs().size(), 10);
        QVERIFY(!state.isTopSelection());
        QCOMPARE(state.selectionSummary(), QStringLiteral("10 selected \u00B7 ") + formatByteCount(70000));
        // Returning to largest first brings isTopSelection back with the same ids.
        filter.sortMode = SortMode::sizeDesc;
        state.setFilter(filter);
        settle();
        QVERIFY(state.isTopSelection());

        // The eleventh of the list added by a click: still the top, of 11.
        QSet<QString> ids = state.selectedIDs();
        // Index 10 is the next entry down, so the selection is the first eleven of the list and
        // still reads as Top 11.
        ids.insert(state.filtered().at(10).id);
        state.setSelectedIDs(ids);
        QVERIFY(state.selectionSummary().startsWith(QStringLiteral("Top 11 selected")));

        // Ids that left the library count, add no bytes, and end "Top".
        state.selectTop(2);
        settle();
        const QString gone = state.filtered().at(0).id;
        const qint64 before = state.selectedTotalBytes();
        rig.library->removeItem(gone);
        rig.library->flushPending();
        settle();
        QCOMPARE(state.selectedIDs().size(), 2);
        QCOMPARE(state.selectedTotalBytes(), before - 7000);
        QCOMPARE(state.selectionSummary(), QStringLiteral("2 selected \u00B7 ") + formatByteCount(before - 7000));

        // deselectAll clears the anchor as well as the ids.
        state.deselectAll();
        QVERIFY(state.selectedIDs().isEmpty());
        QCOMPARE(state.lastSelectedIndex(), std::nullopt);
    }

    // The bars refresh on every update; the grid's own fields change on each
    // scroll step and mouse move, and must not make them recount.
    void gridFieldsDoNotRefreshTheBars()
    {
        BrowserRig rig;
        const ic::CameraItemList files = photos(rig, 30);
        QVERIFY(rig.load(files));
        BrowserState &state = *rig.state;
        state.appear();
        state.selectAll();
        settle();
        // updated is what the bars refresh on; none of the grid's field writes or a thumbnail
        // arrival may emit it.
        QSignalSpy updates(&state, &BrowserState::updated);

        state.setTileFrames({{state.filtered().at(0).id, QRectF(0, 0, 130, 130)}});
        state.setDragStart(QPointF(1, 1));
        state.setDragCurrent(QPointF(40, 40));
        state.setDragBaseSelection(state.selectedIDs());
        state.setLastDragUpdate(QDateTime::currentDateTime());
        QImage image(8, 8, QImage::Format_RGB32);
        image.fill(Qt::red);
        // The thumbnail for the first file must land in the cache, within 5 s, before updates is
        // checked.
        rig.camera->sendThumbnail(files.front(), image);
        QVERIFY(rig.service.waitForIdle());
        QTRY_COMPARE_WITH_TIMEOUT(rig.library->thumbnailCache().size(), 1, 5000);
        settle();
        QCOMPARE(updates.count(), 0);

        // A selection change still reaches the bars, with fresh figures.
        const qint64 all = state.selectedTotalBytes();
        QSet<QString> ids = state.selectedIDs();
        ids.remove(state.filtered().at(0).id);
        state.setSelectedIDs(ids);
        settle();
        QCOMPARE(updates.count(), 1);
        QCOMPARE(state.selectedTotalBytes(), all - state.filtered().at(0).sizeBytes);
    }

    void commandsOnAnEmptyList()
    {
        BrowserRig rig;
        QVERIFY(rig.load(photos(rig, 3)));
        BrowserState &state = *rig.state;
        LibraryFilter filter = state.filter();
        // All three files are photos, so hiding photos empties the list.
        filter.showPhotos = false;
        state.setFilter(filter);
        state.appear();
        QVERIFY(state.filtered().isEmpty());

        // An anchor past the end of an empty list; selectAll on it selects nothing and clears the
        // anchor.
        state.setLastSelectedIndex(4);
        state.selectAll();
        QVERIFY(state.selectedIDs().isEmpty());
        QCOMPARE(state.lastSelectedIndex(), std::nullopt);

        // selectTop on an empty list selects nothing and does not count as a top selection.
        state.selectTop(10);
        QVERIFY(state.selectedIDs().isEmpty());
        QCOMPARE(state.lastSelectedIndex(), std::optional<qint64>(0));
        QVERIFY(!state.isTopSelection());
        QCOMPARE(state.selectionSummary(), QStringLiteral("Nothing selected"));
    }

    void unlockHint_data()
    {
        // Whether a file is discovered before the hint delay runs out.
        QTest::addColumn<bool>("fileArrives");
        QTest::newRow("nothing discovered: accent") << false;
        QTest::newRow("a file in time: stays muted") << true;
    }

    void unlockHint()
    {
        QFETCH(bool, fileArrives);
        // Shortened so the hint can fire within the 5 s waits; init restores it for the next test.
        BrowserState::setLoadingHintDelay(std::chrono::milliseconds(200));
        BrowserRig rig;
        // bind() leaves the library loading, which the hint needs.
        QVERIFY(rig.bind());
        BrowserState &state = *rig.state;
        state.appear();
        QVERIFY(rig.library->isLoading());
        QVERIFY(!state.loadingExceeded10s());
        // A file within the delay: the state stops waiting without ever setting the exceeded flag.
        if (fileArrives) {
            rig.camera->addItems({rig.file(QStringLiteral("A.JPG"), false, 10)});
            QVERIFY(rig.service.waitForIdle());
            QCOMPARE(rig.library->totalDiscovered(), 1);
            QVERIFY(state.isWaitingForLoadingHint());
            QTRY_VERIFY_WITH_TIMEOUT(!state.isWaitingForLoadingHint(), 5000);
            QVERIFY(!state.loadingExceeded10s());
        } else {
            // No file within the delay sets the flag.
            QTRY_VERIFY_WITH_TIMEOUT(state.loadingExceeded10s(), 5000);
            // Files arriving afterwards leave it set for the rest of the load.
            rig.camera->addItems({rig.file(QStringLiteral("A.JPG"), false, 10)});
            QVERIFY(rig.service.waitForIdle());
            settle();
            QVERIFY(state.loadingExceeded10s());
            // A new load starts muted.
            rig.camera->completeCatalogue();
            QTRY_VERIFY(!rig.library->isLoading());
            settle();
            rig.library->beginLoading();
            settle();
            QVERIFY(!state.loadingExceeded10s());
        }
    }

    void transferTakesSelectedFilesInLibraryOrder()
    {
        QTemporaryDir destination;
        BrowserRig rig;
        // Three files of 11, 22 and 33 bytes, in library order ONE, TWO, THREE.
        const ic::CameraItemList files{rig.file(QStringLiteral("ONE.JPG"), false, 11, at(2024, 1, 1)),
                                       rig.file(QStringLiteral("TWO.MOV"), true, 22, at(2024, 1, 2)),
                                       rig.file(QStringLiteral("THREE.JPG"), false, 33, at(2024, 1, 3))};
        QVERIFY(rig.load(files));
        BrowserState &state = *rig.state;
        state.appear();
        state.selectAll();
        const QString two = rig.library->items().at(1).id;
        const QString three = rig.library->items().at(2).id;
        // The video hidden but selected; THREE leaves the library.
        LibraryFilter filter = state.filter();
        filter.showVideos = false;
        state.setFilter(filter);
        rig.library->removeItem(three);
        rig.library->flushPending();
        settle();
        QCOMPARE(state.selectedIDs().size(), 3);
        QCOMPARE(state.selectedTotalBytes(), 33);

        state.setShowOptions(true);
        TransferOptions options;
        options.destinationURL = destination.path();
        // beginTransfer closes the options and opens the progress view.
        state.beginTransfer(options);
        QVERIFY(!state.showOptions());
        QVERIFY(state.showProgress());
        // Waits up to 10 s for jobs to exist and the engine to stop.
        QTRY_VERIFY_WITH_TIMEOUT(!rig.engine->jobs().isEmpty() && !rig.engine->isRunning(), 10000);
        // Only the two files still in the library become jobs, TWO second, even though the video
        // is hidden.
        QCOMPARE(rig.engine->jobs().size(), 2);
        QCOMPARE(rig.engine->jobs().at(1)->item().id, two);
        QCOMPARE(QDir(destination.path()).entryList(QDir::Files), QStringList({"ONE.JPG", "TWO.MOV"}));
        QCOMPARE(state.selectedIDs().size(), 3); // the selection lasts through the run

        // Dismissing progress clears the selection and anchor but leaves the filter as it was.
        state.dismissProgress();
        QVERIFY(!state.showProgress());
        QVERIFY(state.selectedIDs().isEmpty());
        QCOMPARE(state.lastSelectedIndex(), std::nullopt);
        QVERIFY(!state.filter().showVideos);
    }
};

QTEST_MAIN(TestBrowserState)
#include "tst_browserstate.moc"
