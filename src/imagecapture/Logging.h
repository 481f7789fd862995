#pragma once

#include <QLoggingCategory>

// One category per layer, so a user can turn on exactly what they need, e.g.
// QT_LOGGING_RULES="zelk.device.debug=true". Warnings show by default.
Q_DECLARE_LOGGING_CATEGORY(lcDevice)   // "zelk.device": sessions, device and libgphoto2 errors
