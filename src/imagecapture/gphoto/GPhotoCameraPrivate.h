#pragma once

// Internal to GPhotoCamera: what its parts (session, catalogue, events,
// thumbnails, downloads, deletes) share. Nothing outside imagecapture/gphoto
// includes this.

#include "imagecapture/Logging.h"
#include "imagecapture/SerialQueue.h"
#include "imagecapture/gphoto/GPhotoCamera.h"
#include "imagecapture/gphoto/GPhotoLibrary.h"
#include "imagecapture/gphoto/GPhotoSession.h"
#include "imagecapture/gphoto/GPhotoSupport.h"
#include "imagecapture/gphoto/PtpLog.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace ic::gphoto {

using namespace std::chrono_literals;

// An idle camera is asked for events this often, each time waiting at most
// PollTimeout, so that a queued request never waits long behind a poll. A
// camera is idle once no download or delete has used it for PollInterval;
// a busy one is asked at most every BusyPollInterval.
inline constexpr auto PollInterval = 250ms;
inline constexpr auto BusyPollInterval = 5s;
inline constexpr int PollTimeoutMs = 40;
inline constexpr int MaxEventsPerPoll = 64;
inline constexpr int MaxPollFailures = 5;

// A PTP object info tells sizes in 32 bits: 0xFFFFFFFF stands for "4 GiB or
// more", a size nobody knows.
inline constexpr qint64 UnknownObjectSize = 0xFFFFFFFF;

inline QString tr(const char *text)
{
    return QCoreApplication::translate("Zelk", text);
}

inline Error goneError()
{
    return Error{GP_ERROR_IO, tr("The device is no longer connected.")};
}

inline QString joinPath(const QString &folder, const QString &name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// Whether a failed libgphoto2 call left the session as it was (the device,
// or the library before asking, refused the request), so that the next
// request may go out on it (GPhotoCamera.cpp).
bool endedCleanly(int result, const QString &message);

// Fails the completion off the caller's thread, as every completion comes
// from a thread of the service: on one queue for the whole process, so that
// a burst of requests for the files of a camera that has gone costs no
// thread each (GPhotoCamera.cpp).
void failDetached(std::function<void()> fail);

struct GPhotoCamera::DeleteStep {
    enum class Outcome {
        Deleted,
        Kept,    // the object is on the device, untouched
        Unknown, // the delete may have happened: to be asked on a new session
    };
    Outcome outcome = Outcome::Kept;
    QString reason;
    // The exchange fell out of step, or was cut: renew before the next request.
    bool sessionBroken = false;
    quint32 handle = 0;

    static DeleteStep kept(QString why, bool broken = false)
    {
        DeleteStep step;
        step.reason = std::move(why);
        step.sessionBroken = broken;
        return step;
    }
};

inline QString notProperAnswerText()
{
    return tr("The device did not answer properly. The file was kept on the device.");
}

// The library's files and lists, released with their scope. Their calls
// may log, so they too are made inside the library's gate.
struct GPFile {
    ::CameraFile *file = nullptr;
    GPFile() { inLibrary([&] { return gp_file_new(&file); }); }
    GPFile(CameraFileHandler *handler, void *priv)
    {
        inLibrary([&] { return gp_file_new_from_handler(&file, handler, priv); });
    }
    ~GPFile()
    {
        if (file)
            inLibrary([&] { return gp_file_unref(file); });
    }
    GPFile(const GPFile &) = delete;
    GPFile &operator=(const GPFile &) = delete;
};

struct GPList {
    CameraList *list = nullptr;
    GPList() { inLibrary([&] { return gp_list_new(&list); }); }
    ~GPList() { inLibrary([&] { return gp_list_unref(list); }); }
    GPList(const GPList &) = delete;
    GPList &operator=(const GPList &) = delete;
    QStringList names() const
    {
        QStringList result;
        const LibraryCall call;
        const int n = gp_list_count(list);
        for (int i = 0; i < n; ++i) {
            const char *name = nullptr;
            if (gp_list_get_name(list, i, &name) == GP_OK && name)
                result.append(QString::fromUtf8(name));
        }
        return result;
    }
};

// Held by a download or a delete for as long as it uses the device. The
// thumbnails of a large catalogue may keep a device busy for minutes; events
// are still polled for between them.
class GPhotoCamera::RequestUse {
public:
    explicit RequestUse(GPhotoCamera &camera)
        : m_camera(camera)
    {
    }
    ~RequestUse() { m_camera.m_requestEnded = std::chrono::steady_clock::now().time_since_epoch().count(); }
    RequestUse(const RequestUse &) = delete;
    RequestUse &operator=(const RequestUse &) = delete;

private:
    GPhotoCamera &m_camera;
};

} // namespace ic::gphoto
