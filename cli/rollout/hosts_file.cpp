// SPDX-License-Identifier: MIT
#include "cli/rollout/hosts_file.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "engine/device_address.h"
#include "engine/texts.h"
#include "journal/display_text.h"
#include "cli/exit_status.h"
#include "cli/input_file.h"
#include "cli/rollout/csv_record.h"
#include "cli/stop_signals.h"
#include "cli/run_error.h"

namespace zelquist::cli {

namespace {

using journal::EscapeForTerminal;

// Far beyond any address with a comment; bounds what one line may hold.
constexpr std::size_t kLineLimit = 4096;
// Bad lines told beyond the first; the rest are counted.
constexpr std::size_t kMoreProblems = 49;
// A CSV record may span lines (a quoted field with line breaks): this many
// at most.
constexpr int kRecordLines = 16;

constexpr char kPasswordFileKey[] = "password-file=";

std::string Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r") - first + 1));
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The columns a CSV list is read by; the others are ignored.
struct CsvColumns {
  std::optional<std::size_t> address, name, password_file;
};
struct ColumnName {
  const char* name;
  std::optional<std::size_t> CsvColumns::*column;
};
constexpr ColumnName kColumnNames[] = {
    {"address", &CsvColumns::address},
    {"name", &CsvColumns::name},
    {"password_file", &CsvColumns::password_file},
};

// One device entry as the list gives it, before it is resolved.
struct Row {
  int line;
  std::string where;    // "FILE:LINE: ", for messages
  const char* column;   // CSV: the column the device comes from ("column name: ...")
  std::string device;   // the address or name the device is known by
  std::string address;  // CSV: the address column, when the name column gives the device
  std::optional<std::string> password_file;
};

class HostsReader {
 public:
  HostsReader(std::string shown, std::string folder) : shown_(std::move(shown)), folder_(std::move(folder)) {}

  // A lines-layout line; false with problem_ set when it is refused.
  bool AddLine(int number, std::string line);
  // A CSV record (its fields), the first one being the header.
  bool AddCsvRecord(int number, const std::vector<std::string>& fields);
  // After the last line.
  bool Finish();

  std::vector<HostsDevice> devices;
  std::optional<HostsProblem> problem;

 private:
  std::string Where(int number) const { return shown_ + ":" + std::to_string(number) + ": "; }
  // A bad line: the reading goes on, so that one run shows every such line
  // (up to a sane number).
  bool Fail(std::string message, int exit_status, const char* reason) {
    Note({std::move(message), exit_status, reason});
    return true;
  }
  // A list that cannot be read on: the reading stops.
  bool Stop(std::string message, int exit_status, const char* reason) {
    Note({std::move(message), exit_status, reason});
    return false;
  }

 public:
  void Note(HostsProblem line_problem) {
    if (!problem) {
      problem = std::move(line_problem);
      return;
    }
    if (problem->more.size() < kMoreProblems)
      problem->more.push_back(std::move(line_problem.message));
    else
      ++problem->not_shown;
  }

 private:
  bool Add(Row row);

  const std::string shown_;
  const std::string folder_;  // relative password files are taken from here; empty: the working folder
  std::map<in_addr_t, int> line_of_;
  std::optional<CsvColumns> columns_;  // CSV, once the header is read
};

bool HostsReader::AddLine(int number, std::string line) {
  if (const std::size_t comment = line.find('#'); comment != std::string::npos) line.erase(comment);
  std::vector<std::string> words;
  for (std::size_t at = 0; (at = line.find_first_not_of(" \t\r", at)) != std::string::npos;) {
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  if (words.empty()) return true;
  Row row{number, Where(number), nullptr, words[0], {}, std::nullopt};
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!words[i].starts_with(kPasswordFileKey) || row.password_file || words[i].size() == std::strlen(kPasswordFileKey))
      return Fail(row.where + "after the device only password-file=PATH may follow, once: " +
                      EscapeForTerminal(words[i]),
                  kExitUsage, kReasonUsage);
    row.password_file = words[i].substr(std::strlen(kPasswordFileKey));
  }
  return Add(std::move(row));
}

bool HostsReader::AddCsvRecord(int number, const std::vector<std::string>& fields) {
  if (!columns_) {
    CsvColumns columns;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string heading = Lower(Trimmed(fields[i]));
      for (const ColumnName& c : kColumnNames) {
        if (heading != c.name) continue;
        if (columns.*c.column)
          return Stop(Where(number) + "the header names the column " + c.name + " twice", kExitUsage, kReasonUsage);
        columns.*c.column = i;
      }
    }
    if (!columns.address && !columns.name)
      return Stop(Where(number) + "the header line has no column address or name", kExitUsage, kReasonUsage);
    columns_ = columns;
    return true;
  }
  auto field = [&](const std::optional<std::size_t>& column) {
    return column && *column < fields.size() ? Trimmed(fields[*column]) : std::string();
  };
  const std::string address = field(columns_->address), name = field(columns_->name);
  const std::string password_file = columns_->password_file && *columns_->password_file < fields.size()
                                        ? fields[*columns_->password_file]
                                        : std::string();
  if (address.empty() && name.empty()) {
    if (std::all_of(fields.begin(), fields.end(), [](const std::string& f) { return Trimmed(f).empty(); }))
      return true;  // a blank row
    return Fail(Where(number) + "no address or name", kExitUsage, kReasonUsage);
  }
  Row row{number,
          Where(number),
          name.empty() ? "address" : "name",
          name.empty() ? address : name,
          name.empty() ? std::string() : address,
          password_file.empty() ? std::nullopt : std::optional(password_file)};
  return Add(std::move(row));
}

bool HostsReader::Add(Row row) {
  const std::string where = row.column ? row.where + "column " + row.column + ": " : row.where;
  HostsDevice device;
  if (!row.address.empty()) {  // a name and its address: the address is used as given
    if (!IsDeviceAddress(row.address))
      return Fail(row.where + "column address: " + MessageTextOf(MessageId::InvalidIpAddress) + ": " +
                      EscapeForTerminal(row.address),
                  kExitBadAddress, "invalid_address");
    static_cast<ResolvedDevice&>(device) = {row.device, row.address, {}, nullptr};
  } else {
    static_cast<ResolvedDevice&>(device) = ResolveDevice(row.device);
    if (device.reason) return Fail(where + device.error, kExitBadAddress, device.reason);
  }
  // The same device by two names, or by a name and its address.
  const auto [seen, fresh] = line_of_.emplace(::inet_addr(device.address.c_str()), row.line);
  if (!fresh)
    return Fail(row.where + DeviceLabel(device.given, device.address) + " is the device of line " +
                    std::to_string(seen->second),
                kExitUsage, kReasonUsage);
  if (row.password_file)
    device.password_file = row.password_file->front() == '/' || folder_.empty() ? *row.password_file
                                                                                : folder_ + "/" + *row.password_file;
  devices.push_back(std::move(device));
  return true;
}

bool HostsReader::Finish() {
  if (!devices.empty() || problem) return true;
  return Stop(shown_ + ": no device addresses", kExitUsage, kReasonUsage);
}

bool IsCsv(const std::string& file, HostsFormat format) {
  if (format != HostsFormat::Auto) return format == HostsFormat::Csv;
  return file.size() > 4 && Lower(file.substr(file.size() - 4)) == ".csv";
}

}  // namespace

std::optional<std::vector<HostsDevice>> ReadHostsFile(const std::string& file, HostsFormat format,
                                                      HostsProblem& problem) {
  const bool standard_input = file == kHostsFromStandardInput;
  // Named as the user named it: "-" too (the Ansible module gives that).
  const std::string shown = EscapeForTerminal(file);
  std::string open_error;
  const int fd = standard_input ? STDIN_FILENO : OpenInputFile(file, open_error);
  if (fd < 0) {
    problem = {shown + ": " + open_error, kExitFileError, "local_file"};
    return std::nullopt;
  }
  const std::size_t slash = file.find_last_of('/');
  HostsReader reader(shown, standard_input || slash == std::string::npos ? std::string()
                            : slash == 0                                  ? std::string("/")
                                                                          : file.substr(0, slash));
  const bool csv = IsCsv(file, format);
  std::string record;  // CSV: the lines of a record that is still open
  int record_start = 0, record_lines = 0;
  std::vector<std::string> fields;
  int number = 0;
  for (std::string line;;) {
    int signal = 0, error = 0;
    const LineRead read = ReadInputLine(fd, kLineLimit, line, signal, error);
    if (read == LineRead::End) break;
    ++number;
    const std::string where = shown + ":" + std::to_string(number) + ": ";
    if (read == LineRead::Stopped) {
      reader.problem = HostsProblem{{}, ExitStatusForSignal(signal), "cancelled"};  // the stop, nothing else
      break;
    }
    if (read == LineRead::Failed) {
      reader.Note({shown + ": " + std::strerror(error), kExitFileError, "local_file"});
      break;
    }
    if (read == LineRead::TooLong) {
      reader.Note({where + "the line is longer than " + std::to_string(kLineLimit) + " bytes", kExitUsage,
                   kReasonUsage});
      break;
    }
    if (!csv) {
      if (!reader.AddLine(number, std::move(line))) break;
      continue;
    }
    // A spreadsheet's byte order mark is no part of the first heading.
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (record_lines == 0) record_start = number;
    record += (record_lines++ ? "\n" : "") + line;
    std::size_t column = 0;
    const CsvRecord split = SplitCsvRecord(record, fields, column);
    if (split == CsvRecord::Open && record_lines < kRecordLines) continue;
    const std::string record_where = shown + ":" + std::to_string(record_start) + ": ";
    if (split != CsvRecord::Whole) {
      reader.Note({split == CsvRecord::Open
                       ? record_where + "a quoted field is not closed within " + std::to_string(kRecordLines) + " lines"
                       : record_where + "column " + std::to_string(column) +
                             ": a quote inside a field that is not quoted, or text after a closing quote",
                   kExitUsage, kReasonUsage});
      break;
    }
    record.clear();
    record_lines = 0;
    if (!reader.AddCsvRecord(record_start, fields)) break;
  }
  if (!standard_input) ::close(fd);
  if (csv && record_lines > 0)
    reader.Note({shown + ":" + std::to_string(record_start) + ": a quoted field is not closed", kExitUsage,
                 kReasonUsage});
  reader.Finish();
  if (reader.problem) {
    problem = *reader.problem;
    return std::nullopt;
  }
  return std::move(reader.devices);
}

}  // namespace zelquist::cli
