#pragma once

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

// Starts a task on the main thread from any thread. The task runs in the
// order in which the calls were made; what it captures is released there.
template<typename F>
void runOnMain(F &&task)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::forward<F>(task), Qt::QueuedConnection);
}
