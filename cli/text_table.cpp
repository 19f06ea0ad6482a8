// SPDX-License-Identifier: MIT
#include "cli/text_table.h"

#include <algorithm>

namespace zelquist::cli {

namespace {

// Characters, not bytes: UTF-8 continuation bytes take no column.
std::size_t Columns(const std::string& cell) {
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so "é" (0xC3 0xA9) counts as one
  // column.
  return static_cast<std::size_t>(
      std::count_if(cell.begin(), cell.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Two passes: the first finds each column's widest cell over the header and all rows, the second
// pads each cell but a row's last to that width plus two spaces. The header sets the column count,
// and a row's extra cells are dropped.
std::string FormatTable(const TableRow& header, const std::vector<TableRow>& rows) {
  std::vector<std::size_t> widths(header.size(), 0);
  auto measure = [&](const TableRow& row) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Columns(row[i]));
  };
  measure(header);
  for (const TableRow& row : rows) measure(row);
  std::string text;
  auto append = [&](const TableRow& row) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      text += row[i];
      // Width 5 and cell "ab" give 5 - 2 + 2 = 5 spaces, so the next column starts 7 columns in.
      if (i + 1 < row.size()) text.append(widths[i] - Columns(row[i]) + 2, ' ');
    }
    text += '\n';
  };
  append(header);
  for (const TableRow& row : rows) append(row);
  return text;
}

}  // namespace zelquist::cli
