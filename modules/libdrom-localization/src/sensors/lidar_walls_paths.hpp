#pragma once
// For the checks that compare the wall likelihood's vector and scalar paths: which one runs.

namespace libdrom::localization::detail {

// Off: every return takes the scalar passes even where the CPU has AVX2. Not thread-safe; only
// for the checks, which turn it back on.
void useLidarWallVectors(bool on);

}  // namespace libdrom::localization::detail
