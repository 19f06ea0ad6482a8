// SPDX-License-Identifier: MIT
// A dialog built from a template table, with the few window operations the
// dialogs need: controls looked up by ID, enable, texts, edit limits that
// bind only the user, and a progress bar that clamps.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <map>
#include <string>

#include "ui/dialog_templates.h"

class QLineEdit;
class QProgressBar;
class QPushButton;

namespace zelquist {

// A static text of a template: a label of a class of our own, so that one
// can be presented to assistive technology as more than a label (see
// ui/status_line_accessible.h).
class StaticText : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;
};

class TemplateDialog : public QDialog {
  Q_OBJECT

 public:
  // Builds the dialog from the template of that ID.
  explicit TemplateDialog(int template_id, QWidget* parent = nullptr);

  QWidget* GetDlgItem(int id) const;
  // The control of that ID as the kind the template made it; nothing when
  // there is no such control or it is of another kind.
  QPushButton* Button(int id) const;
  QLineEdit* Edit(int id) const;
  QLabel* Label(int id) const;
  QProgressBar* ProgressBar(int id) const;
  // Disabling the control that has the keyboard focus leaves the focus on
  // the dialog itself, not on the next tab stop (an edit would select its
  // text, and the next key press would replace it); enabling that control
  // again gives the focus back, unless the user has moved it meanwhile.
  void EnableDlgItem(int id, bool enable);
  // Texts are the program's 8-bit texts (UTF-8 here).
  void SetDlgItemText(int id, const char* text);
  // The whole text of an edit, as stored (UTF-8); the caller decides what
  // to do with a text that does not fit its field.
  std::string GetDlgItemText(int id) const;
  // The most bytes (UTF-8, as the text is stored) the user may type or
  // paste; a key press or paste that would pass the limit, or that holds a
  // NUL, is refused whole, with a beep and the reason (too_long, or the
  // NUL) in a line under the edit that stays until the edit's text next
  // changes, and as the edit's accessible description meanwhile. Text the
  // program sets is not cut.
  void LimitText(int id, int max_bytes, const QString& too_long);
  // The line under a limited edit that says why an edit was refused.
  QLabel* RefusalLine(int id) const;
  void SetProgressRange(int id, int minimum, int maximum);
  // Outside the range the bar shows its nearest end.
  void SetProgressPos(int id, int position);

  // Dialog units to pixels, from the dialog font's average character width
  // and height, as dialog templates are laid out.
  QRect MapDialogRect(int x, int y, int cx, int cy) const;

  // Centres the dialog on the screen's work area, or over its parent.
  void CentreWindow();

 private:
  TemplateDialog(const DialogTemplate& dialog_template, QWidget* parent);
  QWidget* CreateControl(const ControlTemplate& control);

  QSize base_units_;
  std::map<int, QWidget*> controls_;
  std::map<int, QLabel*> refusal_lines_;
  QPointer<QWidget> focus_parked_from_;
};

// A static text as the platform draws it: '&' underlines the next
// character, "&&" is one ampersand, and every blank is kept. Returned as
// rich text that still wraps at blanks.
QString PrefixedTextToRichText(const QString& text);
// A tooltip that shows the text as it is: one that would read as markup is
// escaped, every blank kept.
QString ToolTipText(const QString& text);
// What a tooltip set that way shows.
QString ToolTipShown(const QString& tooltip);
// The same text as it reads, without the underline marks.
QString PrefixedTextToPlainText(const QString& text);

}  // namespace zelquist
