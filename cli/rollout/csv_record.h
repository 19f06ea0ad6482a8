// SPDX-License-Identifier: MIT
// One record of a CSV file as RFC 4180 writes it: fields separated by
// commas, a field in double quotes may hold commas, line breaks and
// doubled quotes (""). What spreadsheets and inventory exports write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelquist::cli {

enum class CsvRecord {
  Whole,      // fields holds the record's fields
  Open,       // a quoted field is still open: the record goes on after a line break
  Malformed,  // a quote inside an unquoted field, or text after a closing quote
};

// Splits text (the record's lines so far, joined by '\n'). On Malformed,
// column is the 1-based number of the field at fault.
CsvRecord SplitCsvRecord(std::string_view text, std::vector<std::string>& fields, std::size_t& column);

}  // namespace zelquist::cli
