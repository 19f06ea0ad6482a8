// SPDX-License-Identifier: MIT
#include "engine/notify_effects.h"

#include <cstdio>

#include "engine/control_ids.h"
#include "engine/upgrade_job.h"

namespace zelquist {

namespace {

enum class Step : std::uint8_t {
  None,
  DisableClose,
  DisableUpgrade,
  EnableClose,
  EnableUpgrade,
  ProgressZero,
  ProgressCode,       // position = code
  ProgressQuiet,      // position = code - 200, unsigned 32-bit
  FixedText,          // status line = row text
  ProgressText,       // status line = row text as format, code and '%'
  StatusText,         // status line = szStatus as it is now
};

struct NotifyRow {
  std::uint32_t first;  // codes first..last take this row
  std::uint32_t last;
  const char* text;
  Step steps[4];
};

// Checked top to bottom, first match wins; this order gives every code the
// same row as the handler's unsigned comparisons do. A code that no row
// names takes kQuietRow.
constexpr NotifyRow kRows[] = {
    {UPG_FAILED, UPG_FAILED, nullptr, {Step::EnableClose, Step::EnableUpgrade}},
    {UPG_STATUS_TEXT, UPG_STATUS_TEXT, nullptr, {Step::StatusText}},
    {UPG_POWER_CYCLE, UPG_POWER_CYCLE, "Please turn off/on the power then device will be ready",
     {Step::FixedText, Step::EnableClose, Step::EnableUpgrade}},
    {UPG_ACCEPTED, UPG_ACCEPTED, "Erase flash, please wait for a while",
     {Step::DisableClose, Step::DisableUpgrade, Step::ProgressZero, Step::FixedText}},
    {UPG_SUCCESS, UPG_SUCCESS, "Upgrade successfully.",
     {Step::FixedText, Step::EnableClose, Step::EnableUpgrade}},
    {UPG_READY, UPG_READY, "Initialize completely, device is ready",
     {Step::FixedText, Step::EnableClose, Step::EnableUpgrade}},
    {UPG_PROGRESS_FIRST, UPG_PROGRESS_QUIET - 1, "Upgrade completed %d%c",
     {Step::ProgressCode, Step::ProgressText}},
};

// 200 and above, and the negative codes other than -1 and -2.
constexpr NotifyRow kQuietRow{UPG_PROGRESS_QUIET, 0xFFFFFFFFu, nullptr, {Step::ProgressQuiet}};

const NotifyRow& RowFor(std::uint32_t code) {
  for (const NotifyRow& row : kRows)
    if (code >= row.first && code <= row.last) return row;
  return kQuietRow;
}

}  // namespace

long OnUpgradeNotify(DialogControls& controls, std::uint32_t code) {
  const NotifyRow& row = RowFor(code);
  char text[STATUS_SIZE];
  for (Step step : row.steps) {
    switch (step) {
      case Step::None: break;
      case Step::DisableClose: controls.EnableControl(IDCANCEL, false); break;
      case Step::DisableUpgrade: controls.EnableControl(IDOK, false); break;
      case Step::EnableClose: controls.EnableControl(IDCANCEL, true); break;
      case Step::EnableUpgrade: controls.EnableControl(IDOK, true); break;
      case Step::ProgressZero: controls.SetProgressPos(IDC_PROGRESS, 0); break;
      case Step::ProgressCode:
        controls.SetProgressPos(IDC_PROGRESS, static_cast<std::int32_t>(code));
        break;
      case Step::ProgressQuiet:
        controls.SetProgressPos(IDC_PROGRESS, static_cast<std::int32_t>(code - UPG_PROGRESS_QUIET));
        break;
      case Step::FixedText: controls.SetControlText(IDC_STATUS, row.text); break;
      case Step::ProgressText:
        std::snprintf(text, sizeof text, row.text, static_cast<int>(code), '%');
        controls.SetControlText(IDC_STATUS, text);
        break;
      case Step::StatusText:
        StatusTextSnapshot(text);
        controls.SetControlText(IDC_STATUS, text);
        break;
    }
  }
  return 0;
}

}  // namespace zelquist
