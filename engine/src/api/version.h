// The engine's two version texts.
#pragma once

namespace deze::facerec {

// What the version entry reports.
inline constexpr const char kSdkVersion[] = "3.22.02";
// What every error text of the C interface ends with.
inline constexpr const char kSdkErrorVersion[] = "3.22.2";

}  // namespace deze::facerec
