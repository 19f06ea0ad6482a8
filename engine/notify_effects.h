// SPDX-License-Identifier: MIT
// What each notification code does to the dialog, written against a small
// controls interface so that any front end (or a test) can receive it.
#pragma once

#include <cstdint>

namespace zelquist {

class DialogControls {
 public:
  virtual void EnableControl(int id, bool enable) = 0;
  virtual void SetControlText(int id, const char* text) = 0;
  // The position is handed on as is; the bar decides what to do with values
  // outside its range.
  virtual void SetProgressPos(int id, std::int32_t pos) = 0;

 protected:
  ~DialogControls() = default;
};

// Applies the effects of one code, in order. Every 32-bit value has an
// effect. Returns 0, as the message handler does.
long OnUpgradeNotify(DialogControls& controls, std::uint32_t code);

}  // namespace zelquist
