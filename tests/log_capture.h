#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>

// Collects every message of the zelk.* categories while it lives, and hands
// the others on; the handler runs on whichever thread logs.
class LogCapture {
public:
    struct Entry {
        QtMsgType type;
        QString category;
        QString message;
    };

    LogCapture()
    {
        current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        current = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Entry> entries() const
    {
        QMutexLocker lock(&m_mutex);
        return m_entries;
    }

    // The messages of one category at one level, in order.
    QStringList messages(const QString &category, QtMsgType type) const
    {
        QStringList out;
        for (const Entry &e : entries()) {
            if (e.type == type && e.category == category)
                out.append(e.message);
        }
        return out;
    }

    // Of those, the ones that start with a prefix.
    QStringList messages(const QString &category, QtMsgType type, const QString &prefix) const
    {
        QStringList out;
        for (const QString &message : messages(category, type)) {
            if (message.startsWith(prefix))
                out.append(message);
        }
        return out;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        LogCapture *self = current;
        if (!self || !context.category || !QByteArray(context.category).startsWith("zelk.")) {
            if (self && self->m_previous)
                self->m_previous(type, context, message);
            return;
        }
        QMutexLocker lock(&self->m_mutex);
        self->m_entries.append({type, QString::fromLatin1(context.category), message});
    }

    static inline std::atomic<LogCapture *> current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<Entry> m_entries;
};
