/*
 * Defines lcUi, which logs warnings and above unless logging rules enable more.
 */
#include "app/Logging.h"

Q_LOGGING_CATEGORY(lcUi, "zelk.ui", QtWarningMsg)
