/*
 * Holds the published state of one file in a transfer run: the media item it copies, the bytes
 * saved, its stage and an optional error text, each with its own change signal.
 */
#pragma once

#include "core/MediaItem.h"

#include <QObject>
#include <QUuid>

#include <memory>
#include <optional>

// One file of a transfer run. Only TransferEngine writes its published
// fields; each write notifies once.
class TransferJob : public QObject, public std::enable_shared_from_this<TransferJob> {
    Q_OBJECT
    Q_PROPERTY(qint64 bytesTransferred READ bytesTransferred NOTIFY bytesTransferredChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<QString> errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    // TransferEngine moves a job from pending to transferring, then to done or failed; only a done
    // job whose delete the device confirmed becomes deletedFromDevice.
    enum class State { pending, transferring, done, failed, deletedFromDevice };
    Q_ENUM(State)

    explicit TransferJob(MediaItem item);

    const QUuid &id() const { return m_id; }
    const MediaItem &item() const { return m_item; }

    qint64 bytesTransferred() const { return m_bytesTransferred; }
    State state() const { return m_state; }
    // A done job can still carry a message, such as "Transferred ✓ · Delete failed" when the
    // delete was skipped or unconfirmed.
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    void setBytesTransferred(qint64 bytes);
    void setState(State state);
    void setErrorMessage(std::optional<QString> message);

Q_SIGNALS:
    void bytesTransferredChanged();
    void stateChanged();
    void errorMessageChanged();

private:
    const QUuid m_id;
    const MediaItem m_item;
    qint64 m_bytesTransferred = 0;
    State m_state = State::pending;
    std::optional<QString> m_errorMessage;
};
