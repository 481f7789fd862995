#include "core/Logging.h"

Q_LOGGING_CATEGORY(lcCatalogue, "zelk.catalogue")
Q_LOGGING_CATEGORY(lcTransfer, "zelk.transfer")
