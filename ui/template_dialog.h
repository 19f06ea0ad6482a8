// A dialog built from a template table, with the few window operations the
// dialogs need: controls looked up by ID, enable, text with a maximum count,
// edit limits that bind only the user, and a progress bar that clamps.
#pragma once

#include <QDialog>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <map>

#include "ui/dialog_templates.h"

namespace zelquist {

class TemplateDialog : public QDialog {
  Q_OBJECT

 public:
  explicit TemplateDialog(const DialogTemplate& dialog_template, QWidget* parent = nullptr);

  QWidget* GetDlgItem(int id) const;
  void EnableDlgItem(int id, bool enable);
  // Texts are the program's 8-bit texts (UTF-8 here).
  void SetDlgItemText(int id, const char* text);
  // Copies at most size - 1 bytes, never half a character, and a NUL.
  void GetDlgItemText(int id, char* buffer, std::size_t size) const;
  // The most characters the user may type or paste; text the program sets
  // is not cut.
  void LimitText(int id, int max_chars);
  void SetProgressRange(int id, int minimum, int maximum);
  // Outside the range the bar shows its nearest end.
  void SetProgressPos(int id, int position);

  // Dialog units to pixels, from the dialog font's average character width
  // and height, as dialog templates are laid out.
  QRect MapDialogRect(int x, int y, int cx, int cy) const;

  // Centres the dialog on the screen's work area, or over its parent.
  void CentreWindow();

 private:
  QWidget* CreateControl(const ControlTemplate& control);

  QSize base_units_;
  std::map<int, QWidget*> controls_;
};

// A static text as the platform draws it: '&' underlines the next
// character, "&&" is one ampersand. Returned as rich text.
QString PrefixedTextToRichText(const QString& text);

}  // namespace zelquist
