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
// written as \xNN; the invisible format characters (bidirectional marks and
// overrides, zero-width spaces, the byte order mark, ...) and the line and
// paragraph separators U+2028/U+2029 as \uNNNN (\UNNNNNNNN past U+FFFF), so
// a device can never draw over, reorder or hide what the program itself
// says. Terminals, the dialog's status line and its history all use it.
std::string EscapeForTerminal(std::string_view text);

// For JSON strings, which carry only valid UTF-8: valid sequences are kept
// (the JSON writer escapes the controls), each byte of a broken sequence
// becomes the text \xNN. Nothing is dropped.
std::string ValidUtf8(std::string_view text);

// For a JSON text read back that may hold bytes that are no UTF-8 (a line
// edited by hand): each such byte becomes the JSON escape "\\xNN", which a
// JSON reader turns into the text \xNN that ValidUtf8 would have written.
std::string ValidUtf8InJson(std::string_view json_text);

}  // namespace zelquist::journal
