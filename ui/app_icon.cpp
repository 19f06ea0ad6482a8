// SPDX-License-Identifier: MIT
#include "ui/app_icon.h"

// The resources live in a static library: register them before first use.
static void InitResources() { Q_INIT_RESOURCE(zelquist); }

namespace zelquist {

QIcon AppIcon() {
  static const bool registered = (InitResources(), true);
  (void)registered;
  return QIcon(QStringLiteral(":/zelquist/app_icon.png"));
}

}  // namespace zelquist
