#include "imagecapture/Logging.h"

#include <QDebug>

Q_LOGGING_CATEGORY(lcDevice, "zelk.device", QtWarningMsg)

QString ic::quotedForLog(const QString &name)
{
    // QDebug's own quoting: the same escapes as a name logged without noquote().
    QString out;
    QDebug(&out).nospace() << name;
    return out;
}
