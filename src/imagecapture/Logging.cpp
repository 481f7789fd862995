#include "imagecapture/Logging.h"

Q_LOGGING_CATEGORY(lcDevice, "zelk.device", QtWarningMsg)
