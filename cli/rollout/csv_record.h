// SPDX-License-Identifier: MIT
// One record of a CSV file as RFC 4180 writes it: fields separated by
// commas, a field in double quotes may hold commas, line breaks and
// doubled quotes (""). What spreadsheets and inventory exports write; a
// spreadsheet in a locale whose decimal mark is the comma separates by
// semicolons, and some exports by tabs.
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

// The separators a list may use, the first one preferred on a tie.
inline constexpr char kCsvDelimiters[] = {',', ';', '\t'};

// Splits text (the record's lines so far, joined by '\n') at delimiter. On
// Malformed, column is the 1-based number of the field at fault.
CsvRecord SplitCsvRecord(std::string_view text, char delimiter, std::vector<std::string>& fields,
                         std::size_t& column);

// The separator of a file whose header line is header: of kCsvDelimiters
// the one that splits it into the most fields outside quotes.
char DetectCsvDelimiter(std::string_view header);

}  // namespace zelquist::cli
