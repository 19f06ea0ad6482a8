// SPDX-License-Identifier: MIT
#include "ui/template_dialog.h"

#include "ui/app_icon.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QValidator>

#include <algorithm>
#include <functional>

namespace zelquist {

namespace {

constexpr std::uint32_t SS_TYPEMASK = 0x1F;
constexpr std::uint32_t SS_LEFTNOWORDWRAP = 0x0C;
constexpr std::uint32_t SS_NOPREFIX = 0x80;
constexpr char kIdProperty[] = "controlId";

qsizetype Utf8Size(QStringView text) { return text.toUtf8().size(); }

// Lets the user type or paste up to a number of bytes of the text as stored
// (UTF-8). An insertion that would pass the limit, or that holds a NUL
// (the fields end at their first NUL), is refused whole, with a beep and
// the reason: cut, a pasted path or password would be another one that
// still looks right. A text the program set beyond the limit may be
// shortened by the user but not lengthened. Text the program sets is never
// validated.
class ByteLimit : public QValidator {
 public:
  ByteLimit(QLineEdit* edit, int max_bytes, QString too_long, std::function<void(const QString&)> refuse)
      : QValidator(edit), limit_(max_bytes), too_long_(std::move(too_long)), refuse_(std::move(refuse)),
        accepted_(edit->text()) {
    // While a change is validated the edit already holds the new text;
    // keep the text before the change to see what was inserted.
    connect(edit, &QLineEdit::textChanged, this, [this](const QString& text) { accepted_ = text; });
  }

  State validate(QString& input, int&) const override {
    if (input.contains(QChar(u'\0')) && !accepted_.contains(QChar(u'\0'))) return Refuse(kTextHasNul);
    if (Utf8Size(input) <= std::max<qsizetype>(limit_, Utf8Size(accepted_))) return Acceptable;
    return Refuse(too_long_);
  }

 private:
  State Refuse(const QString& why) const {
    QApplication::beep();
    refuse_(why);
    return Invalid;
  }

  static inline const QString kTextHasNul = QStringLiteral("A NUL character cannot be part of the text");
  int limit_;
  QString too_long_;
  std::function<void(const QString&)> refuse_;
  QString accepted_;
};

int MulDiv(int value, int numerator, int denominator) {
  return static_cast<int>((static_cast<long long>(value) * numerator * 2 + denominator) / (2LL * denominator));
}

QSize DialogBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return QSize((width / 26 + 1) / 2, metrics.height());
}

// Calls shown(character, underlined) for each character of a static text
// as the platform draws it.
template <typename Shown>
void ForEachShownChar(const QString& text, Shown shown) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    bool underline = false;
    if (c == '&' && i + 1 < text.size()) {
      c = text[++i];
      underline = c != '&';
    }
    shown(c, underline);
  }
}

}  // namespace

QString PrefixedTextToRichText(const QString& text) {
  // pre-wrap: rich text would fold runs of blanks into one, and the status
  // texts line up their parts with two.
  QString html = QStringLiteral("<span style=\"white-space: pre-wrap\">");
  ForEachShownChar(text, [&html](QChar c, bool underline) {
    const QString escaped = QString(c).toHtmlEscaped();
    html += underline ? "<u>" + escaped + "</u>" : escaped;
  });
  return html + QStringLiteral("</span>");
}

QString ToolTipText(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return QStringLiteral("<span style=\"white-space: pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</span>");
}

QString ToolTipShown(const QString& tooltip) {
  if (!Qt::mightBeRichText(tooltip)) return tooltip;
  QTextDocument document;
  document.setHtml(tooltip);
  return document.toPlainText();
}

QString PrefixedTextToPlainText(const QString& text) {
  QString plain;
  ForEachShownChar(text, [&plain](QChar c, bool) { plain += c; });
  return plain;
}

TemplateDialog::TemplateDialog(int template_id, QWidget* parent) : TemplateDialog(*LoadDialogTemplate(template_id), parent) {}

TemplateDialog::TemplateDialog(const DialogTemplate& dialog_template, QWidget* parent)
    : QDialog(parent) {
  QFont font(QStringLiteral("Sans Serif"), dialog_template.font_points);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);
  base_units_ = DialogBaseUnits(font);
  setWindowTitle(QString::fromUtf8(dialog_template.caption));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(MapDialogRect(0, 0, dialog_template.cx, dialog_template.cy).size());
  QWidget* first_tab_stop = nullptr;
  QWidget* previous = nullptr;
  QLabel* label = nullptr;  // the control just created, when a static text
  QString label_name;
  for (const ControlTemplate& control : dialog_template.controls) {
    QWidget* widget = CreateControl(control);
    // As on the platform, the static text just before an edit names it for
    // assistive technology. The name is set besides the buddy, which alone
    // would hand on the label's rich text.
    if (label && qobject_cast<QLineEdit*>(widget)) {
      label->setBuddy(widget);
      widget->setAccessibleName(label_name);
    }
    label = control.kind == ControlKind::Label ? static_cast<QLabel*>(widget) : nullptr;
    const QString text = QString::fromUtf8(control.text);
    label_name = control.style & SS_NOPREFIX ? text : PrefixedTextToPlainText(text);
    widget->setGeometry(MapDialogRect(control.x, control.y, control.cx, control.cy));
    widget->setProperty(kIdProperty, control.id);
    if (control.id != -1) controls_[control.id] = widget;
    if (control.style & WS_TABSTOP) {
      widget->setFocusPolicy(Qt::StrongFocus);
      if (previous) setTabOrder(previous, widget);
      previous = widget;
      if (!first_tab_stop) first_tab_stop = widget;
    } else {
      widget->setFocusPolicy(Qt::NoFocus);
    }
  }
  if (first_tab_stop) first_tab_stop->setFocus();  // the platform's first tab stop
}

QWidget* TemplateDialog::CreateControl(const ControlTemplate& control) {
  const QString text = QString::fromUtf8(control.text);
  switch (control.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
      auto* button = new QPushButton(text, this);
      button->setAutoDefault(true);  // Enter presses the focused button
      button->setDefault(control.kind == ControlKind::DefPushButton);
      return button;
    }
    case ControlKind::Label: {
      auto* label = new StaticText(this);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setWordWrap((control.style & SS_TYPEMASK) != SS_LEFTNOWORDWRAP);
      label->setProperty("prefix", !(control.style & SS_NOPREFIX));
      if (control.style & SS_NOPREFIX) {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
      } else {
        label->setTextFormat(Qt::RichText);
        label->setText(PrefixedTextToRichText(text));
      }
      return label;
    }
    case ControlKind::Edit:
    case ControlKind::PasswordEdit: {
      auto* edit = new QLineEdit(text, this);
      if (control.kind == ControlKind::PasswordEdit) edit->setEchoMode(QLineEdit::Password);
      return edit;
    }
    case ControlKind::Progress: {
      auto* bar = new QProgressBar(this);
      bar->setTextVisible(false);
      bar->setRange(0, 100);
      bar->setValue(0);
      return bar;
    }
    case ControlKind::Icon: {
      auto* icon = new QLabel(this);
      icon->setPixmap(AppIcon().pixmap(32, 32));
      return icon;
    }
  }
  return new QWidget(this);
}

QWidget* TemplateDialog::GetDlgItem(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void TemplateDialog::EnableDlgItem(int id, bool enable) {
  QWidget* w = GetDlgItem(id);
  if (!w) return;
  if (!enable && focusWidget() == w) {
    focus_parked_from_ = w;
    setFocus(Qt::OtherFocusReason);  // before Qt hands it to the next tab stop
  }
  w->setEnabled(enable);
  if (enable && w == focus_parked_from_) {
    if (focusWidget() == this) w->setFocus(Qt::OtherFocusReason);
    focus_parked_from_ = nullptr;
  }
}

void TemplateDialog::SetDlgItemText(int id, const char* text) {
  QWidget* w = GetDlgItem(id);
  const QString value = QString::fromUtf8(text);
  if (auto* edit = qobject_cast<QLineEdit*>(w)) {
    // The limit binds the user only: the edit would run its validator on
    // this text too, so it is set aside meanwhile.
    const QValidator* limit = edit->validator();
    edit->setValidator(nullptr);
    edit->setText(value);
    edit->setValidator(limit);
  } else if (auto* label = qobject_cast<QLabel*>(w)) {
    label->setText(label->property("prefix").toBool() ? PrefixedTextToRichText(value) : value);
  } else if (auto* button = qobject_cast<QPushButton*>(w)) {
    button->setText(value);
  }
}

QPushButton* TemplateDialog::Button(int id) const { return qobject_cast<QPushButton*>(GetDlgItem(id)); }
QLineEdit* TemplateDialog::Edit(int id) const { return qobject_cast<QLineEdit*>(GetDlgItem(id)); }
QLabel* TemplateDialog::Label(int id) const { return qobject_cast<QLabel*>(GetDlgItem(id)); }
QProgressBar* TemplateDialog::ProgressBar(int id) const { return qobject_cast<QProgressBar*>(GetDlgItem(id)); }

std::string TemplateDialog::GetDlgItemText(int id) const {
  const QLineEdit* edit = Edit(id);
  return edit ? edit->text().toStdString() : std::string();
}

void TemplateDialog::LimitText(int id, int max_bytes, const QString& too_long) {
  QLineEdit* edit = Edit(id);
  if (!edit) return;
  // Under the edit, as wide as the dialog allows without running into a
  // control beside it.
  auto* line = new QLabel(this);
  line->setTextFormat(Qt::PlainText);
  const QRect field = edit->geometry();
  QRect band(field.x(), field.bottom() + 1, width() - field.x() - MapDialogRect(0, 0, 4, 0).width(),
             fontMetrics().height());
  for (const auto& [other_id, other] : controls_)
    if (other != edit && other->geometry().intersects(band) && other->x() > field.x())
      band.setRight(std::min(band.right(), other->x() - MapDialogRect(0, 0, 2, 0).width()));
  line->setGeometry(band);
  line->hide();
  refusal_lines_[id] = line;
  const auto refuse = [edit, line](const QString& why) {
    line->setText(why);
    line->show();
    // Read with the field, by a screen reader, while the field has the
    // focus; it never holds what was typed or pasted.
    edit->setAccessibleDescription(why);
  };
  connect(edit, &QLineEdit::textChanged, line, [edit, line] {
    if (line->isHidden()) return;
    line->hide();
    line->clear();
    edit->setAccessibleDescription(QString());
  });
  edit->setValidator(new ByteLimit(edit, max_bytes, too_long, refuse));
}

QLabel* TemplateDialog::RefusalLine(int id) const {
  auto it = refusal_lines_.find(id);
  return it == refusal_lines_.end() ? nullptr : it->second;
}

void TemplateDialog::SetProgressRange(int id, int minimum, int maximum) {
  if (QProgressBar* bar = ProgressBar(id)) bar->setRange(minimum, maximum);
}

void TemplateDialog::SetProgressPos(int id, int position) {
  if (QProgressBar* bar = ProgressBar(id))
    bar->setValue(std::clamp(position, bar->minimum(), bar->maximum()));
}

QRect TemplateDialog::MapDialogRect(int x, int y, int cx, int cy) const {
  const int bx = base_units_.width(), by = base_units_.height();
  return QRect(MulDiv(x, bx, 4), MulDiv(y, by, 8), MulDiv(cx, bx, 4), MulDiv(cy, by, 8));
}

void TemplateDialog::CentreWindow() {
  QRect area;
  if (parentWidget())
    area = parentWidget()->window()->frameGeometry();
  else if (QScreen* screen = QGuiApplication::primaryScreen())
    area = screen->availableGeometry();
  if (area.isValid()) move(area.center() - rect().center());
}

}  // namespace zelquist
