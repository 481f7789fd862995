/*
 * Declares the settings of one transfer run and its folder modes, with a RawEnum specialisation
 * that pairs each FolderMode with a raw string.
 */
#pragma once

#include "core/RawEnum.h"

#include <QString>

enum class FolderMode { none, yearOnly, yearMonth, customSubfolder };

template<>
struct RawEnum<FolderMode> {
    using K = FolderMode;
    // One pair per enumerator, each string spelled as its enumerator's name.
    static constexpr std::array cases{
        std::pair{K::none, "none"},
        std::pair{K::yearOnly, "yearOnly"},
        std::pair{K::yearMonth, "yearMonth"},
        std::pair{K::customSubfolder, "customSubfolder"},
    };
};

QString label(FolderMode mode);

// The settings of one transfer run.
struct TransferOptions {
    QString destinationURL; // a local folder path
    bool deleteFromDeviceAfterTransfer = false;
    FolderMode folderMode = FolderMode::none;
    QString customSubfolderName;
};
