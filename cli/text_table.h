// SPDX-License-Identifier: MIT
// A plain text table for terminals and pipes: a header line, then one line
// per row, columns padded to their widest cell; the last one is not padded.
#pragma once

#include <string>
#include <vector>

namespace zelquist::cli {

using TableRow = std::vector<std::string>;

// Cells must already be safe to show (escaped).
std::string FormatTable(const TableRow& header, const std::vector<TableRow>& rows);

}  // namespace zelquist::cli
