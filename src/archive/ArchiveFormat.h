// The archive's fixed layout values (see archive/Archive.h for the layout),
// shared by its reader and its writer. Internal to the archive module.
#pragma once

#include <cstdint>

inline constexpr char kHeaderMagic[4] = {'C', 'F', 'L', '3'};
inline constexpr char kTrailerMagic[4] = {'3', 'C', 'F', 'L'};
inline constexpr uint32_t kHeaderSize = 12;
inline constexpr uint32_t kRecordHeaderSize = 14;
