/*
 * Describes one listed device, together with its kind's raw-name table for RawEnum and a hash so
 * it can key Qt hash containers.
 */
#pragma once

#include "core/RawEnum.h"

#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <optional>

// One listed device, as DeviceManager built it from the service's report.
struct ConnectedDevice {
    enum class Kind { iPhone, iPad, camera, other };

    QString id;
    QString name;
    Kind kind = Kind::other;
    std::optional<QString> serialNumber;

    // Compares all four fields, the serial number included.
    bool operator==(const ConnectedDevice &) const = default;
};

template<>
struct RawEnum<ConnectedDevice::Kind> {
    using K = ConnectedDevice::Kind;
    // Pairs each kind with the raw text that RawEnum maps it to and from.
    static constexpr std::array cases{
        std::pair{K::iPhone, "iPhone"},
        std::pair{K::iPad, "iPad"},
        std::pair{K::camera, "camera"},
        std::pair{K::other, "other"},
    };
};

size_t qHash(const ConnectedDevice &device, size_t seed = 0);

Q_DECLARE_METATYPE(ConnectedDevice)
