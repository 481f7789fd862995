#pragma once

#include "imagecapture/Logging.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcCatalogue)  // "zelk.catalogue": the media library
Q_DECLARE_LOGGING_CATEGORY(lcTransfer)   // "zelk.transfer": runs, jobs, saves and deletes
