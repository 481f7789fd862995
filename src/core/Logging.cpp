/*
 * Defines the two logging categories; messages below warning level are off unless logging rules
 * enable them.
 */
#include "core/Logging.h"

Q_LOGGING_CATEGORY(lcCatalogue, "zelk.catalogue", QtWarningMsg)
Q_LOGGING_CATEGORY(lcTransfer, "zelk.transfer", QtWarningMsg)
