// SPDX-License-Identifier: MIT
// Resource and control IDs of the dialogs.
#pragma once

#include "engine/control_ids.h"

namespace zelquist {

inline constexpr int IDD_ABOUT_DIALOG = 100;
inline constexpr int IDD_UPGRADE_DIALOG = 102;
inline constexpr int IDI_APP_ICON = 128;
inline constexpr int IDS_ABOUT_ITEM = 101;
inline constexpr unsigned IDM_ABOUT_ITEM = 0x0010;
inline constexpr unsigned IDM_HISTORY_ITEM = 0x0020;
inline constexpr unsigned SC_CLOSE = 0xF060;

// Controls with this ID are given no entry in TemplateDialog's ID map, so GetDlgItem and the typed
// lookups return null for them.
inline constexpr int IDC_STATIC = -1;
inline constexpr int IDC_SERVER_IP = 1000;
inline constexpr int IDC_PASSWORD = 1001;
inline constexpr int IDC_IMAGE_FILE = 1002;
inline constexpr int IDC_BROWSE = 1003;

}  // namespace zelquist
