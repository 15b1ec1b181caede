/*
 * Runs the gsettings tool through run_program and interprets its output. Writes succeed only on
 * exit status 0 and report stderr otherwise. Reads take stdout however the tool exited, repair it
 * as UTF-8, trim white space, then unquote it or parse it as a port.
 */
#include "proxy/gsettings.h"

#include "platform/utf8_text.h"

#include <fmt/format.h>

namespace korvanta {
namespace {

std::optional<std::string> read_trimmed(const SystemTools& tools, std::string_view schema,
                                        std::string_view key) {
  auto run = run_program(tools.gsettings, {"get", std::string(schema), std::string(key)},
                         tools.child_env);
  if (!run) return std::nullopt;
  // Example: a printed 'manual' plus newline becomes 'manual' here and manual after
  // strip_single_quotes.
  return std::string(trim_unicode_space(utf8_lossy(run->out)));
}

}  // namespace

Result<Unit, ProxyError> run_gsettings(const SystemTools& tools, std::string_view a,
                                       std::string_view b, std::string_view c, std::string_view d) {
  auto run = run_program(tools.gsettings,
                         {std::string(a), std::string(b), std::string(c), std::string(d)},
                         tools.child_env);
  if (!run) return err(ProxyError::set_failed(run.error()));
  if (!run->success())
    return err(ProxyError::set_failed(fmt::format("{} failed: {}", "gsettings", utf8_lossy(run->err))));
  return Unit{};
}

std::optional<std::string> read_gsettings_text(const SystemTools& tools, std::string_view schema,
                                               std::string_view key) {
  auto text = read_trimmed(tools, schema, key);
  if (!text) return std::nullopt;
  return std::string(strip_single_quotes(*text));
}

std::optional<std::uint16_t> read_gsettings_port(const SystemTools& tools, std::string_view schema,
                                                 std::string_view key) {
  auto text = read_trimmed(tools, schema, key);
  if (!text) return std::nullopt;
  return parse_port(*text);
}

// Removes whole runs rather than one pair, so '''x' becomes x, and a text of only apostrophes
// becomes empty.
std::string_view strip_single_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return text;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit so the value never grows past 655359 and cannot wrap. "70000"
    // fails at its fifth digit, while leading zeros as in "0080" still give 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace korvanta
