// SPDX-License-Identifier: MIT
#include "cli/rollout/csv_record.h"

namespace zelquist::cli {

// A state machine over each character; fields starts as one empty field, so empty text gives one
// empty field and each delimiter outside quotes opens the next.
CsvRecord SplitCsvRecord(std::string_view text, char delimiter, std::vector<std::string>& fields,
                         std::size_t& column) {
  fields.assign(1, {});
  enum class At { FieldStart, Unquoted, Quoted, AfterQuote } at = At::FieldStart;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    std::string& field = fields.back();
    switch (at) {
      case At::FieldStart:
        if (c == '"') {
          at = At::Quoted;
          break;
        }
        at = At::Unquoted;
        // The first character of an unquoted field is handled as any other, so a delimiter at the
        // start yields an empty field.
        [[fallthrough]];
      case At::Unquoted:
        if (c == delimiter) {
          fields.emplace_back();
          at = At::FieldStart;
        } else if (c == '"') {
          // The field being built is always the last one, so its 1-based number is the current
          // count.
          column = fields.size();
          return CsvRecord::Malformed;
        } else {
          field += c;
        }
        break;
      case At::Quoted:
        if (c == '"')
          at = At::AfterQuote;
        else
          field += c;
        break;
      case At::AfterQuote:
        if (c == '"') {  // a doubled quote stands for one
          field += c;
          at = At::Quoted;
        } else if (c == delimiter) {
          fields.emplace_back();
          at = At::FieldStart;
        } else {
          column = fields.size();
          return CsvRecord::Malformed;
        }
        break;
    }
  }
  // Ending just after a closing quote is Whole; ending inside quotes is Open, and the caller
  // splits the longer text again from its start.
  return at == At::Quoted ? CsvRecord::Open : CsvRecord::Whole;
}

// A candidate replaces best only with strictly more fields, so a tie, or a header with no
// separator, keeps the earlier one; "a;b,c;d" counts one comma and two semicolons, giving ';'.
char DetectCsvDelimiter(std::string_view header) {
  char best = kCsvDelimiters[0];
  std::size_t most = 0;
  for (const char delimiter : kCsvDelimiters) {
    std::size_t count = 0;
    bool quoted = false;
    for (const char c : header) {
      if (c == '"') quoted = !quoted;  // a doubled quote toggles twice
      count += !quoted && c == delimiter;
    }
    if (count > most) best = delimiter, most = count;
  }
  return best;
}

}  // namespace zelquist::cli
