// SPDX-License-Identifier: MIT
// zelquist-cli's exit status for what happens before or around an upgrade,
// as --help and the manual list them. An upgrade's own outcome maps to its
// status in journal::RowOf, which the dialog's journal lines share.
#pragma once

namespace zelquist::cli {

inline constexpr int kExitUsage = 1;
inline constexpr int kExitBadAddress = 2;
inline constexpr int kExitFileError = 3;
inline constexpr int kExitSomeDeviceFailed = 7;
inline constexpr int kExitNotBack = 9;   // --wait-back: the device did not come back
inline constexpr int kExitMaxTime = 10;  // --max-time ended the attempt
// A rollback refused: the journal shows another image written whole to the
// device after this one, or a newer version (--allow-rollback).
inline constexpr int kExitRollbackRefused = 11;

}  // namespace zelquist::cli
