// SPDX-License-Identifier: MIT
#include "ui/firmware_upgrade_app.h"

// Whatever InitInstance returns becomes the process's exit status.
int main(int argc, char** argv) {
  zelquist::CFirmwareUpgradeApp app;
  return app.InitInstance(argc, argv);
}
