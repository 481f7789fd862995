/*
 * Opens and closes libgphoto2 sessions with one device, and sends raw PTP operations through the
 * driver's opcode setting. SessionOpener::open builds a Session in a fixed order: it finds the
 * model's driver, creates the camera handle, binds it to the port path, then initialises it.
 * During initialisation it retries a failed USB claim and asks a desktop holder, once, to release
 * the device. Calls that reach libgphoto2's process-wide state run inside a LibraryCall and under
 * globalMutex, taken in that order. ask() relies on opcode() having found the setting first.
 */
#include "imagecapture/gphoto/GPhotoSession.h"

#include "imagecapture/gphoto/DeviceAccess.h"
#include "imagecapture/gphoto/GPhotoCameraPrivate.h"

#include <thread>

namespace ic::gphoto {

namespace {

// A device held by another program may be let go a moment later.
constexpr int ClaimAttempts = 4;
// Four attempts at this delay means three sleeps, about three seconds in all, between the first
// claim failure and the last try.
constexpr auto ClaimRetryDelay = 1s;

} // namespace

// The opcode widget is freed even when no camera was made. The camera's exit and unref run under
// globalMutex, taken inside the LibraryCall as globalMutex() requires.
Session::~Session()
{
    const LibraryCall call;
    if (opcodeWidget)
        gp_widget_free(opcodeWidget);
    // A session whose gp_camera_new failed has no camera to exit.
    if (!camera)
        return;
    std::lock_guard lock(globalMutex());
    gp_camera_exit(camera, context.get());
    if (isNetwork)
        GPhotoLibrary::keepStandardInputTaken();
    gp_camera_unref(camera);
    if (isNetwork)
        GPhotoLibrary::keepStandardInputTaken();
}

CameraWidget *Session::opcode()
{
    // The flag makes the lookup run once per session, so a driver without the setting is not asked
    // again and later calls just return null.
    if (!opcodeWidgetLooked) {
        opcodeWidgetLooked = true;
        const LibraryCall call;
        if (gp_camera_get_single_config(camera, "opcode", &opcodeWidget, context.get()) < GP_OK)
            opcodeWidget = nullptr;
        // A failed lookup is expected on a driver without the setting, so its message is dropped
        // rather than left behind for the next error().
        context.clear();
    }
    return opcodeWidget;
}

// Builds the driver's opcode text: the code, then each parameter, all in hex and comma-separated.
// For example, code 0x1005 with parameters 7 and 0 gives "0x1005,0x7,0x0".
Session::Exchange Session::ask(LogTap *tap, std::uint16_t code, std::initializer_list<quint32> params)
{
    QByteArray request = "0x" + QByteArray::number(code, 16);
    for (const quint32 p : params)
        request += ",0x" + QByteArray::number(p, 16);
    // Clearing the tap first makes its lines cover this exchange only, so ptpAnswerIn parses no
    // reads from an earlier operation.
    if (tap)
        tap->clear();
    Exchange e;
    e.result = inLibrary([&] {
        gp_widget_set_value(opcodeWidget, request.constData());
        return gp_camera_set_single_config(camera, "opcode", opcodeWidget, context.get());
    });
    // Without a tap the answer stays empty, so answered() is false and only result tells the
    // outcome.
    if (tap)
        e.answer = ptpAnswerIn(tap->lines(), transport);
    context.clear();
    return e;
}

SessionOpener::SessionOpener(CameraAddress address, QString persistentId, std::shared_ptr<DeviceHolders> holders,
                             const SerialQueue &worker)
    : m_address(std::move(address))
    , m_persistentId(std::move(persistentId))
    , m_holders(holders ? std::move(holders) : desktopHolders())
    , m_worker(worker)
{
}

// fail stores the error through the pointer and returns null, so every failure path needs a
// non-null error. The partly built session is released on return, and its destructor frees
// whatever handle it got.
std::shared_ptr<Session> SessionOpener::open(bool renewal, std::optional<Error> *error) const
{
    auto session = std::make_shared<Session>();
    auto fail = [&](Error e) {
        *error = std::move(e);
        return nullptr;
    };
    const auto abilities = abilitiesForModel(m_address.model);
    if (!abilities)
        return fail(Error{GP_ERROR_MODEL_NOT_FOUND,
                          tr("libgphoto2 has no driver for the model \"%1\".").arg(m_address.model)});
    // The PTP flag comes from the driver's library name containing "ptp2". A "ptpip:" port prefix
    // marks a network device, which also picks the PTP/IP transport that ptpAnswerIn parses.
    session->isPtp = QString::fromUtf8(abilities->library).contains(QLatin1String("ptp2"));
    session->isNetwork = m_address.port.startsWith(QLatin1String("ptpip:"));
    session->transport = session->isNetwork ? PtpTransport::Ip : PtpTransport::Usb;

    const QString cannotOpen = tr("The device could not be opened.");
    int result = GP_OK;
    {
        const LibraryCall call;
        result = gp_camera_new(&session->camera);
        if (result >= GP_OK)
            result = gp_camera_set_abilities(session->camera, *abilities);
    }
    if (result < GP_OK)
        return fail(session->context.error(result, cannotOpen));
    {
        const LibraryCall call;
        // Loading the port driver list reaches process-wide state, so it runs under the lock. The
        // list is freed whether the lookup succeeded or not.
        std::lock_guard lock(globalMutex());
        GPPortInfoList *ports = nullptr;
        gp_port_info_list_new(&ports);
        result = gp_port_info_list_load(ports);
        if (result >= GP_OK) {
            // A negative index is a libgphoto2 error code and becomes the result.
            const int index = gp_port_info_list_lookup_path(ports, m_address.port.toUtf8().constData());
            GPPortInfo info;
            if (index < GP_OK)
                result = index;
            else if ((result = gp_port_info_list_get_info(ports, index, &info)) >= GP_OK)
                result = gp_camera_set_port_info(session->camera, info);
        }
        gp_port_info_list_free(ports);
    }
    if (result < GP_OK)
        return fail(session->context.error(result, cannotOpen));

    // Our own call, left to itself past its time limit, may still hold the
    // device: no other program is to blame then.
    const bool heldByAbandonedCall = m_worker.abandonedTasks() > 0;
    // holder is looked up at most once per open, so the desktop is asked to release the device
    // only once. holderLetGo records its answer for the final error message.
    std::optional<DeviceHolder> holder;
    bool holderLetGo = false;
    std::optional<Error> denied;
    // The loop ends on success, on an access error, on any error other than a failed claim, or
    // after ClaimAttempts failed claims. After a successful release, attempt is set to 0, which
    // ++attempt turns back into 1, so the claim retries start over with no sleep.
    for (int attempt = 1;; ++attempt) {
        {
            // Drivers read and write libgphoto2's settings while they start.
            const LibraryCall call;
            std::lock_guard lock(globalMutex());
            result = gp_camera_init(session->camera, session->context.get());
        }
        if (result >= GP_OK)
            break;
        // A node this user may not open is no other program's doing: no
        // holder to look for, nothing to wait for.
        if ((denied = noAccessError(m_address.port, result)))
            break;
        // The desktop may hold the device through a mount of its own: ask it
        // once to let go, then claim again.
        if (!holder && !heldByAbandonedCall && m_holders && (holder = m_holders->holderOf(m_address))) {
            const bool released = holderLetGo = m_holders->release(*holder);
            qCWarning(lcDevice).noquote() << m_address.port << "is held by" << holder->program
                                          << (released ? "which let it go" : "which did not let it go");
            if (released) {
                session->context.clear();
                attempt = 0;
                continue;
            }
        }
        // Only a failed USB claim is retried. With ClaimAttempts at 4, attempts 1 to 3 sleep and
        // retry, and attempt 4 gives up.
        if (result != GP_ERROR_IO_USB_CLAIM || attempt >= ClaimAttempts)
            break;
        // Drops the failed attempt's message so that error() reports the last attempt's words.
        session->context.clear();
        std::this_thread::sleep_for(ClaimRetryDelay);
    }
    // The user's message is chosen by cause, in this order: an access error; our own abandoned
    // call still pending; a holder that refused to let go; a plain claim failure; otherwise the
    // library's error. Context::error runs first, so the library's words reach the log in every
    // case.
    if (result < GP_OK) {
        const Error failed = session->context.error(result, cannotOpen);
        if (denied)
            return fail(*denied);
        // Checked again now, so a failure is not blamed on an abandoned call that has since
        // returned.
        if (heldByAbandonedCall && m_worker.abandonedTasks() > 0) {
            qCWarning(lcDevice).noquote() << "could not open" << quotedForLog(m_address.port)
                                          << "while a call left to itself still holds it:" << failed.localizedDescription;
            return fail(Error{result, tr("The device stopped answering. Unplug it and connect it again.")});
        }
        if (holder && !holderLetGo)
            return fail(Error{result, tr("%1 is using this device and did not let go of it. Close it, or unmount the "
                                         "device in the file manager, and connect again.")
                                          .arg(holder->program)});
        if (result == GP_ERROR_IO_USB_CLAIM)
            return fail(Error{result, tr("Another program is using this device. Close it and connect again.")});
        return fail(failed);
    }
    qCInfo(lcDevice).noquote() << (renewal ? "session renewed:" : "session opened:")
                               << quotedForLog(m_persistentId) << "at" << quotedForLog(m_address.port);
    return session;
}

} // namespace ic::gphoto
