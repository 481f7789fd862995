#pragma once

#include <QCoreApplication>
#include <QString>

// A user-visible English literal, looked up in the current locale at every
// use. No translation tables are shipped, so the literal itself shows.
inline QString localized(const char *literal)
{
    return QCoreApplication::translate("Zelk", literal);
}
