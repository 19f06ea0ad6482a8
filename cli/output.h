// SPDX-License-Identifier: MIT
// What zelquist-cli writes. Results go to standard output, progress and
// errors to standard error; each piece in whole writes from the main
// thread, and an output that is closed or broken is ignored: an upload
// never stops because nobody reads.
#pragma once

#include <string>
#include <string_view>

namespace zelquist::cli {

inline constexpr char kProgramName[] = "zelquist-cli";

void WriteAll(int fd, std::string_view text);

// "zelquist-cli: what: detail" on standard error; the parts are shown as
// given, so text from outside must be escaped first.
std::string ErrorLine(std::string_view what, std::string_view detail = {});
void SayError(std::string_view what, std::string_view detail = {});

}  // namespace zelquist::cli
