// Times whole transfers through the app's stack (libgphoto2 camera, session,
// catalogue, TransferEngine with its durable save) against references that
// do the same work with the same guarantees, in the same run:
//
// 1. Folder camera (libgphoto2's "Directory Browse" on a card folder), with
//    deletion off and on, against the same-guarantee floor: per file read,
//    write, flush, name; with deletion on also the read-back of the copy
//    checked against the bytes written, the folder flush and the removal of
//    the original, as the app does. Also cp -r + sync. Once with
//    photos and videos, then with photos only (about 170 KB each), where the
//    cost per file shows.
// 2. Device speed: the test peer paced like a phone, over PTP/IP and over
//    USB, with deletion off and on, against gphoto2 -P then sync (and -P, sync, then
//    -D -R) on the same peer: the same guarantee of durable copies. Also
//    against the device's own time for what each Zelk run asked of it: the
//    bytes of its data phases at the link's rate plus each operation's
//    latency, the least any client could take.
//
// The catalogue over PTP/IP has a bench of its own (bench_ptpip_catalogue).
//
// Every round runs each contender once, in an order drawn afresh per round;
// the previous output is removed, the disk synced and the page cache dropped
// (as root) before the clock starts, so every contender starts cold. Each
// ratio is taken within a round and printed as median and range.
//
// BENCH_ONLY=<part of a contender's name> runs only the contenders it names,
// for profiling; BENCH_VERBOSE=1 shows the phases of each Zelk run.
//
// Usage: bench_transfer [photos=2000] [videos=10] [video MiB=100] [rounds=5]
//                       [device photos=300] [device videos=2]
//                       [photos-only counts=2000,8000; 0 for none]
//                       [device transports=ptpip,usb]
// USB is left out when the USB port driver for tests was not built.

#include "core/Attachment.h"
#include "core/MediaLibrary.h"
#include "core/TransferEngine.h"
#include "imagecapture/SafeFileWriter.h"
#include "imagecapture/gphoto/GPhotoCamera.h"

#include "../tests/imagecapture/ptpip_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

namespace {

double secondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

bool run(const QString &program, const QStringList &arguments, const QString &directory = {})
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!directory.isEmpty())
        process.setWorkingDirectory(directory);
    if (qEnvironmentVariableIsEmpty("BENCH_VERBOSE"))
        process.setStandardOutputFile(QProcess::nullDevice());
    else
        process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start();
    const bool ok =
        process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", qPrintable(program), process.readAllStandardError().right(400).constData());
    return ok;
}

void syncDisk()
{
    ::sync();
}

// Every contender starts with the same (empty) page cache; false when the
// cache could not be dropped (not root), which the output then says.
bool dropCaches()
{
    QFile control(QStringLiteral("/proc/sys/vm/drop_caches"));
    return control.open(QIODevice::WriteOnly) && control.write("3\n") == 2;
}

bool cachesDropped = true;

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 2);
}

// Sleeps in the event loop between looks, so that the main thread does not
// take a core from the workers it waits for.
void waitFor(const std::function<bool()> &condition)
{
    QTimer tick;
    tick.start(2);
    while (!condition())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QByteArray randomBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
    return bytes;
}

bool writeRandom(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk = randomBytes(std::min<qint64>(size, 8 << 20));
    for (qint64 left = size; left > 0; left -= chunk.size()) {
        chunk[0] = static_cast<char>(left); // no two chunks alike
        if (file.write(chunk.constData(), std::min<qint64>(left, chunk.size())) < 0)
            return false;
    }
    return true;
}

void removeAndRemake(const QString &dir)
{
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
}

int countFiles(const QString &dir)
{
    int n = 0;
    for (QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++n;
    return n;
}

// A Zelk run as the app makes one: a session, the catalogue, and the engine
// over every item. Returns false when a job did not end as asked.
bool zelkRun(const ic::gphoto::CameraAddress &address, const QString &destination, bool deleteAfter, int expected,
             double *catalogueSeconds = nullptr)
{
    auto camera = ic::gphoto::GPhotoCamera::create({QStringLiteral("bench"), QStringLiteral("bench"), {}}, address);
    auto library = MediaLibrary::create();
    auto engine = TransferEngine::create();
    attachCamera(camera, library, engine);
    camera->requestOpenSession();
    const double catalogue = secondsOf([&] { waitFor([&] { return !library->isLoading(); }); });
    if (catalogueSeconds)
        *catalogueSeconds = catalogue;
    if (!qEnvironmentVariableIsEmpty("BENCH_VERBOSE"))
        std::fprintf(stderr, "session and catalogue: %.3f s\n", catalogue);
    TransferOptions options;
    options.destinationURL = destination;
    options.deleteFromDeviceAfterTransfer = deleteAfter;
    QElapsedTimer phase;
    phase.start();
    auto task = engine->start(library->items(), options);
    waitFor([&] { return task.isReady(); });
    if (!qEnvironmentVariableIsEmpty("BENCH_VERBOSE"))
        std::fprintf(stderr, "transfer: %.3f s\n", double(phase.restart()) / 1000.0);
    bool ok = engine->jobs().size() == expected;
    const auto wanted = deleteAfter ? TransferJob::State::deletedFromDevice : TransferJob::State::done;
    for (const auto &job : engine->jobs()) {
        if (job->state() != wanted) {
            std::fprintf(stderr, "job %s: %s\n", qPrintable(job->item().filename),
                         qPrintable(job->errorMessage().value_or(QString())));
            ok = false;
        }
    }
    // The camera ends with this run, as when a phone is unplugged: one left
    // polling would compete with the next contender and see its peer go.
    const std::weak_ptr<ic::gphoto::GPhotoCamera> gone = camera;
    camera.reset();
    engine.reset();
    library.reset();
    QElapsedTimer lingering;
    lingering.start();
    waitFor([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return gone.expired() || lingering.hasExpired(5000);
    });
    if (!gone.expired()) {
        std::fprintf(stderr, "the camera outlived its run\n");
        ok = false;
    }
    if (!qEnvironmentVariableIsEmpty("BENCH_VERBOSE"))
        std::fprintf(stderr, "camera's end: %.3f s\n", double(phase.elapsed()) / 1000.0);
    PtpIpPeer::guardStandardInput();
    return ok;
}

// The least a copy with Zelk's guarantees does per file: read, write (into
// an unnamed file, handing large files to the disk as they come), flush the
// bytes, give the file its name without replacing anything; with
// deletion on, flush the folder and remove the original. No hashing, no
// verification, no library in between.
bool floorCopy(const QStringList &sources, const QString &toDir, bool deleteAfter)
{
    static std::vector<char> buffer(1 << 20);
    // Before an original goes, its copy is read back and must hash as the
    // bytes written did, as the app checks it.
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> hash(XXH3_createState(), &XXH3_freeState);
    const int dir = ::open(QFile::encodeName(toDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    bool ok = true;
    for (const QString &from : sources) {
        const QByteArray name = QFile::encodeName(QFileInfo(from).fileName());
        const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
        const int out = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (in < 0 || out < 0)
            return false;
        // Hands each 8 MiB to the disk as it is written, as the app does, so
        // that the flush at the end waits for little.
        ssize_t n;
        off_t written = 0, handed = 0;
        XXH3_64bits_reset(hash.get());
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
            ok = ::write(out, buffer.data(), size_t(n)) == n && ok;
            XXH3_64bits_update(hash.get(), buffer.data(), size_t(n));
            written += n;
            if (written - handed >= (8 << 20)) {
                ::sync_file_range(out, handed, written - handed, SYNC_FILE_RANGE_WRITE);
                handed = written;
            }
        }
        ::close(in);
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(out);
        ok = ::fdatasync(out) == 0 && ::linkat(AT_FDCWD, self.constData(), dir, name.constData(), AT_SYMLINK_FOLLOW) == 0
            && ok;
        ::close(out);
        if (deleteAfter) {
            qint64 size = -1;
            ok = ic::hashFile(QDir(toDir).filePath(QFileInfo(from).fileName()), &size) == XXH3_64bits_digest(hash.get())
                && size == written && ::fsync(dir) == 0 && ::unlink(QFile::encodeName(from).constData()) == 0 && ok;
        }
    }
    ::close(dir);
    return ok;
}

struct Contender {
    QString name;
    std::function<void()> prepare; // off the clock
    std::function<bool()> work;    // on the clock
};

// Runs every contender once per round, in an order drawn afresh per round,
// so that none always follows the same one.
bool runRounds(const QList<Contender> &contenders, int rounds, std::map<QString, QList<double>> &times)
{
    static std::mt19937 random(std::random_device{}());
    for (int round = 0; round < rounds; ++round) {
        std::vector<qsizetype> order(size_t(contenders.size()));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        for (const qsizetype i : order) {
            const Contender &c = contenders[i];
            // For profiling one contender: BENCH_ONLY names it (or part of its name).
            if (const QString only = qEnvironmentVariable("BENCH_ONLY"); !only.isEmpty() && !c.name.contains(only))
                continue;
            c.prepare();
            syncDisk();
            cachesDropped = dropCaches() && cachesDropped;
            bool ok = true;
            times[c.name].append(secondsOf([&] { ok = c.work(); }));
            if (!ok) {
                std::fprintf(stderr, "%s failed\n", qPrintable(c.name));
                return false;
            }
        }
    }
    return true;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printTime(const QString &name, const QList<double> &values, double mib)
{
    if (values.isEmpty())
        return;
    const double m = median(values);
    const QByteArray rate = mib > 0 ? QByteArray::number(mib / m, 'f', 0) + " MiB/s" : QByteArray();
    std::printf("  %-44s %7.3f s  %11s  range %.3f-%.3f\n", qPrintable(name), m, rate.constData(),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

// The ratio within each round, as median and range.
void printRatio(const QString &label, const QList<double> &ours, const QList<double> &theirs, const char *goal)
{
    QList<double> ratios;
    for (qsizetype i = 0; i < std::min(ours.size(), theirs.size()); ++i)
        ratios.append(ours[i] / theirs[i]);
    if (ratios.isEmpty())
        return;
    std::printf("  ratio %-40s %5.2f  (range %.2f-%.2f)%s%s\n", qPrintable(label), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                goal ? "  goal <= " : "", goal ? goal : "");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    TransferEngine::setDiagnosticSink([](const QString &) {}); // the delete lines would only cost terminal time
    const int photos = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    const int videos = argc > 2 ? std::max(0, atoi(argv[2])) : 10;
    const qint64 videoSize = (argc > 3 ? std::max(1LL, atoll(argv[3])) : 100LL) << 20;
    const int rounds = argc > 4 ? std::max(1, atoi(argv[4])) : 5;
    const int devicePhotos = argc > 5 ? std::max(0, atoi(argv[5])) : 300;
    const int deviceVideos = argc > 6 ? std::max(0, atoi(argv[6])) : 2;
    QList<int> photosOnly{2000, 8000};
    if (argc > 7) {
        photosOnly.clear();
        for (const QByteArray &count : QByteArray(argv[7]).split(','))
            if (count.toInt() > 0)
                photosOnly.append(count.toInt());
    }
    QList<PtpIpPeer::Transport> deviceTransports{PtpIpPeer::Transport::PtpIp};
    // The USB port driver for tests, with the Debian drivers the bench uses
    // beside it; libgphoto2 loads its drivers from the folder IOLIBS names.
    const QString usbDrivers = QStringLiteral(ZELK_USB_IOLIBS);
    const bool usb = QFile::exists(usbDrivers + QStringLiteral("/zelkusb.so"));
    if (usb) {
        qputenv("IOLIBS", QFile::encodeName(usbDrivers));
        deviceTransports.append(PtpIpPeer::Transport::Usb);
    }
    if (argc > 8) {
        deviceTransports.clear();
        for (const QByteArray &name : QByteArray(argv[8]).split(',')) {
            if (name == "usb" && usb)
                deviceTransports.append(PtpIpPeer::Transport::Usb);
            else if (name == "ptpip")
                deviceTransports.append(PtpIpPeer::Transport::PtpIp);
        }
    }
    std::printf("load average at start: %s (other work on the machine shares the disk and the cores)\n",
                qPrintable(loadAverage()));

    // Under the build folder, so that every copy lands on the project's disk.
    QTemporaryDir root(QDir::current().filePath(QStringLiteral("bench-gphoto-XXXXXX")));
    const QDir rootDir(root.path());
    rootDir.mkpath(QStringLiteral("home"));
    qputenv("HOME", rootDir.filePath(QStringLiteral("home")).toUtf8()); // libgphoto2's settings
    const QString gphoto2 = QStandardPaths::findExecutable(QStringLiteral("gphoto2"));

    // ---------------------------------------------------------------- folder camera
    // The master card: DCIM/1xxAPPLE folders of 500 photos of about 170 KB,
    // and the videos. Each run gets its own card of hard links to it, so
    // that deleting from the card costs what it costs and the master stays.
    const QString out = rootDir.filePath(QStringLiteral("out"));
    const auto folderCase = [&](int photos, int videos) -> bool {
        const QString master = rootDir.filePath(QStringLiteral("master"));
        qint64 totalBytes = 0;
        for (int i = 0; i < photos; ++i) {
            const QString folder = QStringLiteral("%1/DCIM/%2APPLE").arg(master).arg(100 + i / 500);
            QDir().mkpath(folder);
            const qint64 size = 160 * 1024 + QRandomGenerator::global()->bounded(20 * 1024);
            if (!writeRandom(QStringLiteral("%1/IMG_%2.JPG").arg(folder).arg(i + 1, 4, 10, QLatin1Char('0')), size))
                return std::fprintf(stderr, "cannot write the card\n"), false;
            totalBytes += size;
        }
        for (int i = 0; i < videos; ++i) {
            const QString folder = QStringLiteral("%1/DCIM/199APPLE").arg(master);
            QDir().mkpath(folder);
            if (!writeRandom(QStringLiteral("%1/IMG_%2.MOV").arg(folder).arg(9000 + i), videoSize))
                return std::fprintf(stderr, "cannot write the card\n"), false;
            totalBytes += videoSize;
        }
        const int cardCount = photos + videos;
        const QString card = rootDir.filePath(QStringLiteral("card"));
        const auto freshCard = [&] {
            QDir(card).removeRecursively();
            run(QStringLiteral("cp"), {QStringLiteral("-al"), master, card});
            removeAndRemake(out);
        };
        const auto cardFiles = [&] {
            QStringList files;
            for (QDirIterator it(card, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
                files.append(it.next());
            return files;
        };
        const ic::gphoto::CameraAddress folderCamera{QStringLiteral("Directory Browse"), QStringLiteral("disk:") + card};
        QList<double> folderCatalogue;
        QStringList sources;
        const QList<Contender> folderContenders{
            {QStringLiteral("zelk, deletion off"), freshCard,
             [&] {
                 double catalogue = 0;
                 const bool ok = zelkRun(folderCamera, out, false, cardCount, &catalogue);
                 folderCatalogue.append(catalogue);
                 return ok;
             }},
            {QStringLiteral("zelk, deletion on"), freshCard, [&] { return zelkRun(folderCamera, out, true, cardCount); }},
            {QStringLiteral("floor, deletion off"),
             [&] {
                 freshCard();
                 sources = cardFiles();
             },
             [&] { return floorCopy(sources, out, false); }},
            {QStringLiteral("floor, deletion on"),
             [&] {
                 freshCard();
                 sources = cardFiles();
             },
             [&] { return floorCopy(sources, out, true); }},
            {QStringLiteral("cp -r + sync"),
             [&] {
                 freshCard();
                 QDir(out).removeRecursively();
             },
             [&] {
                 return run(QStringLiteral("cp"), {QStringLiteral("-r"), card, out})
                     && run(QStringLiteral("sync"), {QStringLiteral("-f"), out}) && countFiles(out) == cardCount;
             }},
        };
        std::map<QString, QList<double>> folderTimes;
        if (!runRounds(folderContenders, rounds, folderTimes))
            return false;
        QDir(card).removeRecursively();
        QDir(master).removeRecursively();
        removeAndRemake(out);

        const double mib = double(totalBytes) / double(1 << 20);
        std::printf("folder camera: %d photos + %d videos, %.0f MiB, %d rounds in random order, page cache %s\n", photos,
                    videos, mib, rounds, cachesDropped ? "dropped before each contender" : "NOT dropped (not root)");
        for (const auto &[name, values] : folderTimes)
            printTime(name, values, mib);
        if (!folderCatalogue.isEmpty())
            std::printf("  %-44s %7.3f s\n", "of zelk, deletion off: session and catalogue", median(folderCatalogue));
        printRatio(QStringLiteral("Zelk/floor, deletion off"), folderTimes["zelk, deletion off"],
                   folderTimes["floor, deletion off"], "1.10");
        printRatio(QStringLiteral("Zelk/floor, deletion on"), folderTimes["zelk, deletion on"],
                   folderTimes["floor, deletion on"], "1.10");
        printRatio(QStringLiteral("Zelk/(cp -r + sync), deletion off"), folderTimes["zelk, deletion off"],
                   folderTimes["cp -r + sync"], nullptr);
        std::fflush(stdout);
        return true;
    };
    if (videos > 0 && !folderCase(photos, videos))
        return 1;
    for (const int count : photosOnly) {
        if (!folderCase(count, 0))
            return 1;
    }

    // ---------------------------------------------------------------- device speed
    // A phone: about 35 MB/s and 1 ms per operation. Photos of 1-2 MB and
    // two 40 MB videos, served by a fresh peer for each run, over PTP/IP and
    // over USB (the project's USB port driver for tests, as the tests use it).
    constexpr double LinkRate = 35e6; // bytes per second
    constexpr std::chrono::milliseconds OperationTime{1};
    const auto deviceCase = [&](PtpIpPeer::Transport transport) -> bool {
        const char *transportName = transport == PtpIpPeer::Transport::Usb ? "USB" : "PTP/IP";
        cachesDropped = true;
        std::vector<PtpIpPeer::File> deviceFiles;
        qint64 deviceBytes = 0;
        for (int i = 0; i < devicePhotos + deviceVideos; ++i) {
            PtpIpPeer::File file;
            const bool video = i >= devicePhotos;
            file.name = QStringLiteral("IMG_%1.%2").arg(i + 1, 4, 10, QLatin1Char('0')).arg(video ? "MOV" : "HEIC").toStdString();
            const QByteArray bytes = randomBytes(video ? 40 << 20 : (1 << 20) + QRandomGenerator::global()->bounded(1 << 20));
            file.data.assign(bytes.begin(), bytes.end());
            deviceBytes += bytes.size();
            deviceFiles.push_back(std::move(file));
        }
        const int deviceCount = int(deviceFiles.size());
        std::unique_ptr<PtpIpPeer> peer;
        const auto freshPeer = [&] {
            if (peer && !qEnvironmentVariableIsEmpty("BENCH_VERBOSE")) {
                for (int op = 0x1001; op < 0x1040; ++op)
                    if (const int n = peer->operationCount(uint16_t(op)))
                        std::fprintf(stderr, "op %04x: %d  ", op, n);
                for (int op = 0x9800; op < 0x9820; ++op)
                    if (const int n = peer->operationCount(uint16_t(op)))
                        std::fprintf(stderr, "op %04x: %d  ", op, n);
                std::fprintf(stderr, "\n");
            }
            peer.reset();
            PtpIpPeer::guardStandardInput();
            removeAndRemake(out);
            peer = std::make_unique<PtpIpPeer>(transport);
            for (const auto &file : deviceFiles)
                peer->addFile("DCIM/100APPLE", file);
            peer->setThrottle(LinkRate, OperationTime);
            if (!peer->start())
                std::fprintf(stderr, "peer: %s\n", peer->errorString().c_str());
        };
        const auto peerAddress = [&] {
            return ic::gphoto::CameraAddress{QString::fromStdString(peer->model()), QString::fromStdString(peer->portPath())};
        };
        // gphoto2 -P, then sync, then gphoto2 -D -R for deletion, as a user
        // would type them (-D alone keeps to the top folder): the copies are
        // durable before anything is deleted, as with Zelk.
        const auto gphotoRun = [&](bool deleteAfter) {
            const auto invoke = [&](const QStringList &action) {
                QStringList args = QStringList{QStringLiteral("--camera"), QString::fromStdString(peer->model()),
                                               QStringLiteral("--port"), QString::fromStdString(peer->portPath())}
                    + action;
                if (qEnvironmentVariableIsEmpty("BENCH_VERBOSE"))
                    args << QStringLiteral("--quiet");
                const bool ran = run(gphoto2, args, out);
                PtpIpPeer::guardStandardInput();
                return ran;
            };
            bool ok = invoke({QStringLiteral("-P")}) && countFiles(out) == deviceCount
                && run(QStringLiteral("sync"), {QStringLiteral("-f"), out});
            if (ok && deleteAfter)
                ok = invoke({QStringLiteral("-D"), QStringLiteral("-R")}) && peer->handleOf("DCIM/100APPLE/IMG_0001.HEIC") == 0;
            if (!ok)
                std::fprintf(stderr, "gphoto2: %d files, first %s\n", countFiles(out),
                             peer->handleOf("DCIM/100APPLE/IMG_0001.HEIC") ? "kept" : "deleted");
            return ok;
        };
        // The device's own time for what a run asked of it: every byte of
        // its data phases at the link's rate, and every operation's latency.
        std::map<QString, QList<double>> deviceOwn;
        const auto noteDeviceOwn = [&](const QString &name) {
            deviceOwn[name].append(double(peer->bytesRead()) / LinkRate
                                   + peer->operationCount() * std::chrono::duration<double>(OperationTime).count());
        };
        QList<Contender> deviceContenders{
            {QStringLiteral("zelk, deletion off"), freshPeer,
             [&] {
                 const bool ok = zelkRun(peerAddress(), out, false, deviceCount);
                 noteDeviceOwn(QStringLiteral("zelk, deletion off"));
                 return ok;
             }},
            {QStringLiteral("zelk, deletion on"), freshPeer,
             [&] {
                 const bool ok = zelkRun(peerAddress(), out, true, deviceCount) && peer->objectCount() <= 2;
                 noteDeviceOwn(QStringLiteral("zelk, deletion on"));
                 return ok;
             }},
        };
        if (!gphoto2.isEmpty()) {
            deviceContenders.append({QStringLiteral("gphoto2 -P, sync"), freshPeer, [&] { return gphotoRun(false); }});
            deviceContenders.append(
                {QStringLiteral("gphoto2 -P, sync, -D -R"), freshPeer, [&] { return gphotoRun(true); }});
        }
        std::map<QString, QList<double>> deviceTimes;
        if (!runRounds(deviceContenders, rounds, deviceTimes))
            return false;
        peer.reset();
        PtpIpPeer::guardStandardInput();
        removeAndRemake(out);

        const double deviceMib = double(deviceBytes) / double(1 << 20);
        std::printf("device speed: %d photos + %d videos, %.0f MiB over %s at 35 MB/s and 1 ms per operation, "
                    "%d rounds in random order, page cache %s\n",
                    devicePhotos, deviceVideos, deviceMib, transportName, rounds,
                    cachesDropped ? "dropped before each contender" : "NOT dropped (not root)");
        for (const auto &[name, values] : deviceTimes)
            printTime(name, values, deviceMib);
        for (const auto &[name, values] : deviceOwn)
            printTime(QStringLiteral("device's own time, ") + name, values, 0);
        if (!gphoto2.isEmpty()) {
            printRatio(QStringLiteral("Zelk/(gphoto2 -P, sync), deletion off"), deviceTimes["zelk, deletion off"],
                       deviceTimes["gphoto2 -P, sync"], "1.00");
            printRatio(QStringLiteral("Zelk/(gphoto2 -P, sync, -D -R), deletion on"), deviceTimes["zelk, deletion on"],
                       deviceTimes["gphoto2 -P, sync, -D -R"], "1.03");
        } else {
            std::printf("  gphoto2 is not installed: no Zelk/gphoto2 ratio\n");
        }
        printRatio(QStringLiteral("Zelk/device's own time, deletion off"), deviceTimes["zelk, deletion off"],
                   deviceOwn["zelk, deletion off"], "1.02 (stretch)");
        printRatio(QStringLiteral("Zelk/device's own time, deletion on"), deviceTimes["zelk, deletion on"],
                   deviceOwn["zelk, deletion on"], nullptr);
        std::fflush(stdout);
        return true;
    };
    if (devicePhotos + deviceVideos > 0) {
        for (const PtpIpPeer::Transport transport : deviceTransports) {
            if (!deviceCase(transport))
                return 1;
        }
    }

    std::printf("load average at end: %s\n", qPrintable(loadAverage()));
    return 0;
}
