// SPDX-License-Identifier: MIT
// IDs of the dialog controls that notifications change.
#pragma once

namespace zelquist {

inline constexpr int IDOK = 1;        // "Upgrade"
inline constexpr int IDCANCEL = 2;    // "Close"
inline constexpr int IDC_PROGRESS = 1004;
inline constexpr int IDC_STATUS = 1005;

}  // namespace zelquist
