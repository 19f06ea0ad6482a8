// SPDX-License-Identifier: MIT
#include "ui/dialog_templates.h"

#include "ui/resource_ids.h"

namespace zelquist {

namespace {

using K = ControlKind;

// Rectangles are in dialog units; in the style word the 0x00010000 bit (WS_TABSTOP) is set on the
// buttons and edits, so the keyboard stops there and skips the labels, the bar and the status
// line.
constexpr ControlTemplate kUpgradeControls[] = {
    {K::DefPushButton, IDOK, "Upgrade", 51, 128, 50, 14, 0x50010001},
    {K::PushButton, IDCANCEL, "Close", 157, 129, 50, 14, 0x50010000},
    {K::Label, IDC_STATIC, "Server IP:", 23, 19, 38, 8, 0x50020000},
    {K::Edit, IDC_SERVER_IP, "", 73, 13, 123, 14, 0x50810080},
    {K::Label, IDC_STATIC, "Password:", 25, 41, 35, 8, 0x50020000},
    {K::PasswordEdit, IDC_PASSWORD, "", 73, 38, 123, 14, 0x508100A0},
    {K::Label, IDC_STATIC, "File:", 28, 66, 32, 8, 0x50020000},
    {K::Edit, IDC_IMAGE_FILE, "", 74, 63, 123, 14, 0x50810080},
    {K::PushButton, IDC_BROWSE, "...", 211, 63, 20, 16, 0x50010000},
    {K::Progress, IDC_PROGRESS, "Progress1", 29, 107, 174, 14, 0x50800000},
    // One line that shows its text as it is: a device's '&' is a character,
    // not a mnemonic, and a long text never wraps its end out of sight
    // (SS_LEFTNOWORDWRAP, SS_NOPREFIX).
    {K::Label, IDC_STATUS, "", 31, 92, 170, 10, 0x5002008C},
};

constexpr ControlTemplate kAboutControls[] = {
    {K::Icon, IDC_STATIC, "", 11, 17, 20, 20, 0x50000003},
    {K::Label, IDC_STATIC, "zelquist Version 1.0", 40, 10, 119, 8, 0x50020080},
    {K::Label, IDC_STATIC, "Firmware upgrades over TFTP", 40, 25, 119, 8, 0x50020000},
    {K::DefPushButton, IDOK, "OK", 178, 7, 50, 14, 0x50030001},
};

// Each row gives the ID, caption, size in dialog units, font size in points and control table; a
// search returns the first row whose ID matches.
constexpr DialogTemplate kDialogs[] = {
    {IDD_UPGRADE_DIALOG, "Upgrade Firmware 1.0", 260, 169, 8, kUpgradeControls},
    {IDD_ABOUT_DIALOG, "About zelquist", 235, 55, 8, kAboutControls},
};

// One string-table row: an IDS_ ID and its text.
struct ResourceString {
  int id;
  const char* text;
};
constexpr ResourceString kStrings[] = {
    {IDS_ABOUT_ITEM, "&About zelquist..."},
};

}  // namespace

// Linear search of kDialogs; the pointer refers to static data and so stays valid for the whole
// run, and an unknown ID gives nullptr.
const DialogTemplate* LoadDialogTemplate(int id) {
  for (const DialogTemplate& d : kDialogs)
    if (d.id == id) return &d;
  return nullptr;
}

// An unknown ID gives an empty text rather than nullptr, so callers can test for emptiness; the
// upgrade dialog leaves out its About item on an empty text.
const char* LoadResourceString(int id) {
  for (const ResourceString& s : kStrings)
    if (s.id == id) return s.text;
  return "";
}

}  // namespace zelquist
