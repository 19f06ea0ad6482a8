// SPDX-License-Identifier: MIT
// The program's icon (IDI_APP_ICON), a 32 x 32 picture shipped as a resource.
#pragma once

#include <QIcon>

namespace zelquist {

QIcon AppIcon();

}  // namespace zelquist
