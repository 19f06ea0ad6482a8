// SPDX-License-Identifier: MIT
// The application: starts the network layer, runs the upgrade dialog as the
// main window, and ends with no worker left running.
#pragma once

namespace zelquist {

class CFirmwareUpgradeApp {
 public:
  // Runs the program; returns its exit status.
  int InitInstance(int argc, char** argv);
};

}  // namespace zelquist
