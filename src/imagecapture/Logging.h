#pragma once

#include <QLoggingCategory>
#include <QString>

// One category per layer, so a user can turn on exactly what they need, e.g.
// QT_LOGGING_RULES="zelk.device.debug=true". Warnings show by default.
Q_DECLARE_LOGGING_CATEGORY(lcDevice)   // "zelk.device": sessions, device and libgphoto2 errors

namespace ic {

// Lines read as sentences, written with noquote(): a name that comes from a
// device, the user or the system (a file, folder, device, port or mount)
// goes in double quotes, with control characters escaped so that it cannot
// break the line; commands are written as they would be typed; the texts of
// libgphoto2 and the system follow a colon as they stand.
QString quotedForLog(const QString &name);

} // namespace ic
