// A URL parser following the WHATWG URL standard (special schemes, IDNA host processing through
// libidn2 with ICU's UTS #46 as the final check, IPv4 and IPv6 hosts, percent-encode sets, the
// username, password and pathname setters, and serialisation).
#pragma once

#include "platform/result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

class Url {
 public:
  // The error is a short English description of the fault (e.g. "invalid domain character").
  static Result<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation (the standard's href).
  const std::string& href() const;

  std::string_view scheme() const;  // without ':'
  std::string_view username() const;
  std::string_view password() const;
  HostKind host_kind() const;
  // The serialised host (IPv6 in brackets), absent when the URL has none.
  std::optional<std::string_view> host() const;
  std::optional<std::uint16_t> port() const;  // absent also when it is the scheme's default
  // The serialised path; a hierarchical path begins with "/", an opaque one does not.
  std::string_view path() const;
  bool has_opaque_path() const;
  std::optional<std::string_view> query() const;     // without '?'
  std::optional<std::string_view> fragment() const;  // without '#'

  // The standard's setters. The username and password setters give false when the URL cannot
  // carry credentials (no host, an empty host, or the file scheme) and change nothing then.
  bool set_username(std::string_view value);
  bool set_password(std::string_view value);
  void set_pathname(std::string_view value);

  bool operator==(const Url& o) const { return href() == o.href(); }

  struct Components;

 private:
  Url() = default;
  static Url from_components(const Components& c);
  Components components() const;
  bool set_userinfo(std::string Components::*part, std::string_view value);

  // The serialisation, with the components as offsets into it: each begin is the first byte of
  // the component after its delimiter; a missing query or fragment has the offset npos_.
  static constexpr std::size_t npos_ = static_cast<std::size_t>(-1);
  std::string href_;
  std::size_t scheme_end_ = 0;
  std::size_t username_begin_ = 0, username_end_ = 0;
  std::size_t password_begin_ = 0, password_end_ = 0;
  std::size_t host_begin_ = 0, host_end_ = 0;
  std::size_t path_begin_ = 0, path_end_ = 0;
  std::size_t query_begin_ = npos_, fragment_begin_ = npos_;
  std::optional<std::uint16_t> port_;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
};

}  // namespace korvanta::url
