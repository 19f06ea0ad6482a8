// SPDX-License-Identifier: MIT
// Text from outside the program (a device's error text, a file name, a
// hand-edited journal) made safe to show.
#pragma once

#include <string>
#include <string_view>

namespace zelquist::journal {

// For terminals, logs and tables: printable UTF-8 is kept; every byte that
// could steer a terminal or is no valid UTF-8 (C0 controls such as ESC and
// CR, DEL, the C1 controls U+0080..U+009F, bytes of a broken sequence) is
// written as \xNN, and the bidirectional overrides as \uNNNN, so a device
// can never draw over what the program itself says.
std::string EscapeForTerminal(std::string_view text);

// For JSON strings, which carry only valid UTF-8: valid sequences are kept
// (the JSON writer escapes the controls), each byte of a broken sequence
// becomes the text \xNN. Nothing is dropped.
std::string ValidUtf8(std::string_view text);

}  // namespace zelquist::journal
