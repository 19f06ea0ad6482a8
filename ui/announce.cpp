// SPDX-License-Identifier: MIT
#include "ui/announce.h"

#include <QAccessible>
#include <QWidget>

namespace zelquist {

void Announce(QWidget* source, const QString& text, bool assertive) {
  source->setAccessibleName(text);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
  QAccessibleAnnouncementEvent event(source, text);
  event.setPoliteness(assertive ? QAccessible::AnnouncementPoliteness::Assertive
                                : QAccessible::AnnouncementPoliteness::Polite);
#else
  // Before announcements: an alert raised on the source, whose name holds
  // the text.
  (void)assertive;
  QAccessibleEvent event(source, QAccessible::Alert);
#endif
  QAccessible::updateAccessibility(&event);
}

}  // namespace zelquist
