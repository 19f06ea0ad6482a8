// SPDX-License-Identifier: MIT
#include "ui/status_line_accessible.h"

#include <QAccessibleWidget>
#include <QLabel>

#include "ui/template_dialog.h"

namespace zelquist {

namespace {

// Holds the widget a status line reports on; its presence alone tells the factory to treat the
// label as a status line.
constexpr char kReportedProperty[] = "statusLineReports";

class StatusLineAccessible : public QAccessibleWidget {
 public:
  explicit StatusLineAccessible(QLabel* line) : QAccessibleWidget(line, QAccessible::StatusBar) {}

  // Keeps the relations the base widget gives, then adds the reported widget as Labelled, but only
  // when Labelled is asked for and that widget has an accessible interface.
  QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
      QAccessible::Relation match) const override {
    auto related = QAccessibleWidget::relations(match);
    auto* reported = widget()->property(kReportedProperty).value<QWidget*>();
    if ((match & QAccessible::Labelled) && reported)
      if (QAccessibleInterface* target = QAccessible::queryAccessibleInterface(reported))
        related.append({target, QAccessible::Labelled});
    return related;
  }
};

// A null result leaves the object to Qt's other factories and default interfaces.
QAccessibleInterface* StatusLineFactory(const QString& key, QObject* object) {
  // Asked for the most derived class first, before the label's own.
  if (key != QLatin1String(StaticText::staticMetaObject.className()) || !object->property(kReportedProperty).isValid())
    return nullptr;
  return new StatusLineAccessible(static_cast<QLabel*>(object));
}

}  // namespace

void MakeStatusLine(QLabel* line, QWidget* reported) {
  // The static's initialiser runs once, so the factory is installed once however many lines are
  // made.
  static const bool installed = (QAccessible::installFactory(StatusLineFactory), true);
  (void)installed;
  line->setProperty(kReportedProperty, QVariant::fromValue(reported));
}

}  // namespace zelquist
