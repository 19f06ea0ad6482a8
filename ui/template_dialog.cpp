#include "ui/template_dialog.h"

#include "ui/app_icon.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QValidator>

#include <algorithm>
#include <cstring>

namespace zelquist {

namespace {

constexpr std::uint32_t SS_NOPREFIX = 0x80;
constexpr char kIdProperty[] = "controlId";
constexpr char kLimitProperty[] = "textLimit";

// Lets the user type or paste up to the limit; a paste that would pass it is
// cut to what fits. Text the program sets is never validated.
class LengthLimit : public QValidator {
 public:
  LengthLimit(QLineEdit* edit, int limit)
      : QValidator(edit), limit_(limit), accepted_length_(static_cast<int>(edit->text().size())) {
    // The edit's text is already the new one while it is validated; keep
    // the length of the text before the change.
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { accepted_length_ = static_cast<int>(text.size()); });
  }

  State validate(QString& input, int& pos) const override {
    const int before = accepted_length_;
    const int allowed = std::max(limit_, before);
    const int excess = static_cast<int>(input.size()) - allowed;
    if (excess <= 0) return Acceptable;
    if (pos - excess < 0) return Invalid;
    input.remove(pos - excess, excess);  // drop the end of what was inserted
    pos -= excess;
    return Acceptable;
  }

 private:
  int limit_;
  int accepted_length_;
};

int MulDiv(int value, int numerator, int denominator) {
  return static_cast<int>((static_cast<long long>(value) * numerator * 2 + denominator) / (2LL * denominator));
}

QSize DialogBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return QSize((width / 26 + 1) / 2, metrics.height());
}

}  // namespace

QString PrefixedTextToRichText(const QString& text) {
  QString html;
  for (int i = 0; i < text.size(); ++i) {
    QChar c = text[i];
    bool underline = false;
    if (c == '&' && i + 1 < text.size()) {
      c = text[++i];
      underline = c != '&';
    }
    const QString escaped = QString(c).toHtmlEscaped();
    html += underline ? "<u>" + escaped + "</u>" : escaped;
  }
  return html;
}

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
  for (const ControlTemplate& control : dialog_template.controls) {
    QWidget* widget = CreateControl(control);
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
      auto* label = new QLabel(this);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setWordWrap(true);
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
  if (QWidget* w = GetDlgItem(id)) w->setEnabled(enable);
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

void TemplateDialog::GetDlgItemText(int id, char* buffer, std::size_t size) const {
  if (size == 0) return;
  QByteArray bytes;
  if (auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(id))) bytes = edit->text().toUtf8();
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), size - 1);
  while (n > 0 && n < static_cast<std::size_t>(bytes.size()) && (bytes[static_cast<qsizetype>(n)] & 0xC0) == 0x80)
    --n;  // never cut a character in half
  std::memcpy(buffer, bytes.constData(), n);
  buffer[n] = '\0';
}

void TemplateDialog::LimitText(int id, int max_chars) {
  if (auto* edit = qobject_cast<QLineEdit*>(GetDlgItem(id))) {
    edit->setProperty(kLimitProperty, max_chars);
    edit->setValidator(new LengthLimit(edit, max_chars));
  }
}

void TemplateDialog::SetProgressRange(int id, int minimum, int maximum) {
  if (auto* bar = qobject_cast<QProgressBar*>(GetDlgItem(id))) bar->setRange(minimum, maximum);
}

void TemplateDialog::SetProgressPos(int id, int position) {
  if (auto* bar = qobject_cast<QProgressBar*>(GetDlgItem(id)))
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
