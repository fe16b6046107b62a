// The statuses every tarsel command ends with.
#pragma once

namespace tarsel::tool {

// Exit statuses: 0 done, 1 the work failed (driver report, bad file, ...), 2 usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace tarsel::tool
