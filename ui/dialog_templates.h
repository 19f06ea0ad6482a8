// SPDX-License-Identifier: MIT
// The dialogs as tables: every control with its kind, ID, text, rectangle
// in dialog units and style word, in tab order.
#pragma once

#include <cstdint>
#include <span>

namespace zelquist {

enum class ControlKind { PushButton, DefPushButton, Label, Edit, PasswordEdit, Progress, Icon };

inline constexpr std::uint32_t WS_TABSTOP = 0x00010000;

struct ControlTemplate {
  ControlKind kind;
  int id;
  const char* text;
  int x, y, cx, cy;
  std::uint32_t style;
};

struct DialogTemplate {
  int id;
  const char* caption;
  int cx, cy;
  int font_points;
  std::span<const ControlTemplate> controls;
};

// The template of that ID (IDD_UPGRADE_DIALOG, IDD_ABOUT_DIALOG), as the
// resources hold it; nothing for an ID no template has.
const DialogTemplate* LoadDialogTemplate(int id);

// Texts of the string table.
const char* LoadResourceString(int id);

}  // namespace zelquist
