// SPDX-License-Identifier: MIT
#include "ui/status_line.h"

#include <QFontMetrics>

#include <cctype>

#include "journal/display_text.h"

namespace zelquist {

namespace {

// Where the "  retry n/m" that the request and data phases add to a reason
// starts; the text's size when it has none.
std::size_t RetrySuffixAt(std::string_view status) {
  constexpr std::string_view kRetry = "  retry ";
  const std::size_t at = status.rfind(kRetry);
  if (at == std::string_view::npos) return status.size();
  const std::string_view count = status.substr(at + kRetry.size());
  const std::size_t slash = count.find('/');
  const auto digits = [](std::string_view part) {
    if (part.empty()) return false;
    for (const char c : part)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  return slash != std::string_view::npos && digits(count.substr(0, slash)) && digits(count.substr(slash + 1))
             ? at
             : status.size();
}

QString Escaped(std::string_view text) { return QString::fromStdString(journal::EscapeForTerminal(text)); }

}  // namespace

StatusLineText FitStatusLine(std::string_view status, const QFontMetrics& metrics, int width) {
  const std::size_t suffix_at = RetrySuffixAt(status);
  const QString reason = Escaped(status.substr(0, suffix_at));
  const QString suffix = Escaped(status.substr(suffix_at));
  const auto drawn_width = [&metrics](const QString& text) { return metrics.horizontalAdvance(text); };
  if (drawn_width(reason + suffix) <= width) return {reason + suffix, {}};
  // Cut whole characters from the end of the reason until it and the
  // ellipsis fit beside the suffix.
  const QString ellipsis(QChar(0x2026));
  QString kept = reason;
  while (!kept.isEmpty() && drawn_width(kept + ellipsis + suffix) > width) {
    kept.chop(1);
    if (!kept.isEmpty() && kept.back().isHighSurrogate()) kept.chop(1);
  }
  return {kept + ellipsis + suffix, reason + suffix};
}

}  // namespace zelquist
