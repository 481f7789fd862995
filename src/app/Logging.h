#pragma once

#include "core/Logging.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcUi)  // "zelk.ui": the window and its views
