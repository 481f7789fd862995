#pragma once

// Internal to the libgphoto2 backend: helpers shared by its parts. The
// library's process-wide state is owned by GPhotoLibrary.h.

#include "imagecapture/Error.h"

#include <gphoto2/gphoto2.h>

#include <QString>

#include <mutex>
#include <optional>

namespace ic::gphoto {

// libgphoto2 keeps process-wide state that is not thread-safe: the camera
// driver and port driver lists and the settings file. Every call that
// reaches that state runs under this lock, taken inside a LibraryCall
// (GPhotoLibrary.h), never the other way round.
std::mutex &globalMutex();

// The abilities list of every camera driver, loaded once per process.
// Read-only after loading; call with globalMutex held.
CameraAbilitiesList *abilitiesList();

// Looks a model name up in the abilities list.
std::optional<CameraAbilities> abilitiesForModel(const QString &model);

// The text of a libgphoto2 result code.
QString resultText(int result);

// Whether an event that libgphoto2 reports as GP_EVENT_UNKNOWN, by the text
// it gives for it, may have changed the files on the device.
bool unknownEventChangesFiles(const char *text);

// A GPContext that remembers the last error message the library gave.
// Errors reach the log through it rather than through a libgphoto2 log
// function: while one is installed, the library formats every debug line its
// drivers write, a good share of the host time of a catalogue of thousands.
class Context {
public:
    Context();
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    GPContext *get() const { return m_context; }
    // An error for a failed call that says, in the user's words, what
    // failed. The library's own words ("PTP General Error", "(null)") mean
    // nothing to a user: they go to the log. Clears the remembered message.
    Error error(int result, const QString &whatFailed);
    void clear() { m_lastError.clear(); }
    // The library's last message, kept until error() or clear().
    const QString &lastMessage() const { return m_lastError; }

private:
    static void onError(GPContext *, const char *text, void *data);
    GPContext *m_context;
    QString m_lastError;
};

} // namespace ic::gphoto
