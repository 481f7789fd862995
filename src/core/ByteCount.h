#pragma once

#include <QString>

// A byte count as a file size is shown to users: decimal units
// (1 KB = 1000 bytes), "Zero KB", "N bytes" below 1 KB, whole KB, MB with
// one decimal, GB and above with two; trailing zero decimals are dropped.
QString formatByteCount(qint64 bytes);
