// Event kinds: the message keys that select a handler, compared byte for
// byte. Messages with any other key are acknowledged and ignored.
#pragma once

#include <string_view>

namespace pipeline {

inline constexpr std::string_view kVolumeSummary = "volumeSummary";
inline constexpr std::string_view kFileInfo = "fileInfo";
inline constexpr std::string_view kStatus = "status";
inline constexpr std::string_view kStatusUpdate = "statusUpdate";

}  // namespace pipeline
