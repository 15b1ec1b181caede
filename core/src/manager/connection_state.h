/*
 * Declares the connection's four states as a variant, three empty tags plus an error carrying its
 * text, along with the proxy mode and its text converters.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <variant>

namespace korvanta {

struct Disconnected {
  bool operator==(const Disconnected&) const = default;
};
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Connected {
  bool operator==(const Connected&) const = default;
};
// Equality compares the text, so two errors with different messages count as different states.
struct ConnectionError {
  std::string text;
  bool operator==(const ConnectionError&) const = default;
};

using ConnectionState = std::variant<Disconnected, Connecting, Connected, ConnectionError>;

enum class ProxyMode { TunMode, SystemProxy };

std::string_view proxy_mode_name(ProxyMode mode);
// Only the two exact names are values of the mode.
bool parse_proxy_mode(std::string_view text, ProxyMode& out);

}  // namespace korvanta
