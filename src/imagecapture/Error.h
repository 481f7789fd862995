#pragma once

#include <QString>

namespace ic {

// An error reported by the image-capture service. Callers read only the
// localised description; the code is the backend's own, for logs and tests.
struct Error {
    int code = 0;
    QString localizedDescription;
};

} // namespace ic
