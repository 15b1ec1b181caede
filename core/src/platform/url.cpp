/*
 * Parses URLs with a state machine that reads the input one unit at a time, supporting UTF-8 only.
 * Url::parse trims and strips the input, turns an optional base Url back into Components, runs
 * Parser, and serialises the result into one href string with from_components. It records offsets
 * so that each accessor returns a view into that string. Setters go the other way: they rebuild
 * Components from the offsets, change one part, possibly rerun Parser from a given state, and
 * serialise again.
 */
#include "platform/url.h"

#include "platform/url_encode.h"
#include "platform/url_host.h"

namespace korvanta::url {

using detail::ascii_lower;
using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;
using detail::percent_encode_append;

// The parser's working form of a URL. The path is kept serialised: each segment preceded by
// '/', or the opaque path as it stands.
struct Url::Components {
  std::string scheme;
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  // Set for a non-special scheme not followed by '/', as in mailto:a@b. The path is then kept as
  // plain text, not as segments.
  bool opaque_path = false;
  // nullopt means there is no '?'; an empty string means a '?' with nothing after it. The fragment
  // works the same way.
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

namespace {

using Components = Url::Components;

// Marks the position just past the input. step gets it once, so each state can commit what it has
// buffered.
constexpr int kEof = -1;

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A letter followed by ':' or '|', as in "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}

// The drive letter must be the whole string or be followed by '/', '\', '?' or '#'. "c:x" does not
// count.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// Percent-encoded dots count too: ".%2e", "%2E." and "%2e%2E" are all double dots. OR-ing with
// 0x20 accepts both 'e' and 'E'.
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    return (s[0] == '.' && s[1] == '%' && s[2] == '2' && (s[3] | 0x20) == 'e') ||
           (s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e' && s[3] == '.');
  }
  if (s.size() == 6) {
    return s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e' && s[3] == '%' && s[4] == '2' && (s[5] | 0x20) == 'e';
  }
  return false;
}

// The first segment of a hierarchical path, without its leading '/'.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

// Cuts at the last '/', dropping the last segment: "/a/b" becomes "/a", and "/a" becomes empty. A
// file path that is only a normalised drive letter, such as "/C:", is kept.
void shorten_path(Components& url) {
  std::string_view path = url.path;
  if (url.scheme == "file" && !path.empty() && path.find('/', 1) == std::string_view::npos &&
      is_normalized_windows_drive_letter(path.substr(1))) {
    return;
  }
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) url.path.resize(slash);
}

// Every byte up to and including 0x20, which is the space.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Handles one run over one input. p_ is the index of the current unit, and buffer_ holds text not
// yet committed to a component. Results go straight into the caller's Components.
class Parser {
 public:
  Parser(std::string_view input, const Components* base, Components& url, std::optional<State> state_override)
      : input_(input), base_(base), url_(url), override_(state_override) {
    // With an override the parser starts partway through, as set_pathname does at PathStart.
    // special_ then comes from the scheme already in url_.
    state_ = state_override.value_or(State::SchemeStart);
    special_ = is_special_scheme(url_.scheme);
  }

  // Returns the error text, or nothing on success.
  std::optional<std::string> run() {
    const auto size = static_cast<std::ptrdiff_t>(input_.size());
    // The loop adds one to p_ after each step. States that reconsume or restart lower it first, so
    // the next state sees the unit again. The run ends after the kEof step unless that step moved
    // p_ back into the input.
    for (;; ++p_) {
      int c = p_ < size ? static_cast<unsigned char>(input_[p_]) : kEof;
      if (auto error = step(c)) return error;
      if (p_ >= size) return std::nullopt;
    }
  }

 private:
  // The units after the current one; empty when the current unit is the last one or kEof.
  std::string_view remaining() const {
    auto next = static_cast<std::size_t>(p_ + 1);
    return next <= input_.size() ? input_.substr(next) : std::string_view{};
  }
  std::string_view rest_from_pointer() const {
    auto at = static_cast<std::size_t>(p_);
    return at <= input_.size() ? input_.substr(at) : std::string_view{};
  }
  void set_scheme(std::string scheme) {
    url_.scheme = std::move(scheme);
    special_ = is_special_scheme(url_.scheme);
  }
  bool followed_by_slash() const { return !remaining().empty() && remaining()[0] == '/'; }
  // Because the loop then adds one again, the next state reads the same unit.
  void reconsume(State next) {
    state_ = next;
    --p_;
  }
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host_kind = base_->host_kind;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // '?' starts the query and '#' the fragment; gives false for any other unit.
  bool start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query.emplace();
      state_ = State::Query;
    } else if (c == '#') {
      url_.fragment.emplace();
      state_ = State::Fragment;
    } else {
      return false;
    }
    return true;
  }
  // The current unit, which the caller has already judged, and those after it up to (not
  // including) the first for which `stop` holds, or to the end; leaves the pointer on the last
  // unit taken, so the loop goes on at the stop.
  template <class Stop>
  std::string_view take_run(Stop stop) {
    auto begin = static_cast<std::size_t>(p_);
    std::size_t end = begin + 1;
    while (end < input_.size() && !stop(input_[end])) ++end;
    // Example: in "ab/c" with p_ on 'a' and stop on '/', returns "ab" and leaves p_ on 'b'; the
    // next step then sees '/'.
    p_ = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(begin, end - begin);
  }
  bool is_path_end(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\');
  }

  std::optional<std::string> step(int c) {
    switch (state_) {
      case State::SchemeStart:
        // A leading letter starts a scheme; anything else, including empty input, means there is
        // no scheme.
        if (c != kEof && is_ascii_alpha(static_cast<char>(c))) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state_ = State::Scheme;
        } else {
          reconsume(State::NoScheme);
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                          c == '+' || c == '-' || c == '.')) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
        } else if (c == ':') {
          set_scheme(std::move(buffer_));
          buffer_.clear();
          // file has its own states. A special scheme that matches the base's may still be
          // relative, and any other special scheme needs an authority. A non-special scheme
          // followed by '/' may have an authority; otherwise its rest is an opaque path.
          if (url_.scheme == "file") {
            state_ = State::File;
          } else if (special_ && base_ && base_->scheme == url_.scheme) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (followed_by_slash()) {
            state_ = State::PathOrAuthority;
            ++p_;
          } else {
            url_.path.clear();
            url_.opaque_path = true;
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // A unit that cannot belong to a scheme means there was none. p_ = -1 makes the loop
          // restart at index 0 and read the whole input as relative.
          p_ = -1;
        }
        break;

      case State::NoScheme:
        // An opaque base such as mailto:x can only take a fragment, as in "#top".
        if (!base_) return std::string("relative URL without a base");
        if (base_->opaque_path && c != '#') return std::string("relative URL with an opaque base");
        // Copies the whole base except its fragment, then reads the rest as a new fragment. c is
        // '#' here, and the loop steps past it.
        if (base_->opaque_path) {
          set_scheme(base_->scheme);
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (base_->scheme != "file") {
          reconsume(State::Relative);
        } else {
          reconsume(State::File);
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && followed_by_slash()) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          reconsume(State::Relative);
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state_ = State::Authority;
        } else {
          reconsume(State::Path);
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme);
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          url_.path = base_->path;
          url_.query = base_->query;
          if (!start_query_or_fragment(c) && c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            reconsume(State::Path);
          }
        }
        break;

      // "//h" starts a new authority; a single "/x" keeps the base's authority with a fresh path.
      case State::RelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::Authority;
        } else {
          copy_authority_from_base();
          reconsume(State::Path);
        }
        break;

      case State::SpecialAuthoritySlashes:
        state_ = State::SpecialAuthorityIgnoreSlashes;
        // Steps past both slashes of "//" when they are there. Otherwise --p_ lets the next state
        // see the current unit, so "http:h" still reaches host h.
        if (c == '/' && followed_by_slash()) {
          ++p_;
        } else {
          --p_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          reconsume(State::Authority);
        }
        break;

      case State::Authority:
        // Each '@' moves what was collected into userinfo, and the first ':' splits username from
        // password. An earlier '@' is put back as "%40", so in "a@b@h" the username holds a, an
        // encoded '@', and b.
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (std::size_t i = 0; i < buffer_.size(); ++i) {
            char ch = buffer_[i];
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            std::string& target = password_token_seen_ ? url_.password : url_.username;
            percent_encode_append(target, std::string_view(&buffer_[i], 1), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (is_path_end(c)) {
          if (at_sign_seen_ && buffer_.empty()) return std::string("empty host");
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.append(take_run([this](char u) { return u == '@' || is_path_end(static_cast<unsigned char>(u)); }));
        }
        break;

      case State::Host:
        // Only a ':' outside brackets starts the port, so the colons of "[::1]" stay in the host.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::string("empty host");
          if (auto error = set_host()) return error;
          state_ = State::Port;
        } else if (is_path_end(c)) {
          --p_;
          // A special URL needs a host; a non-special one may end its authority here with an empty
          // buffer.
          if (special_ && buffer_.empty()) return std::string("empty host");
          if (auto error = set_host()) return error;
          state_ = State::PathStart;
        } else if (c == '[' || c == ']') {
          inside_brackets_ = c == '[';
          buffer_.push_back(static_cast<char>(c));
        } else {
          buffer_.append(take_run([this](char u) {
            return u == ':' || u == '[' || u == ']' || is_path_end(static_cast<unsigned char>(u));
          }));
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(static_cast<char>(c))) {
          buffer_.push_back(static_cast<char>(c));
        } else if (is_path_end(c)) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 0xFFFF) return std::string("invalid port number");
            }
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          reconsume(State::PathStart);
        } else {
          // Any other unit, as in "h:8a", is an error.
          return std::string("invalid port number");
        }
        break;

      // A file URL always has an authority, starting with an empty host. Without a slash, and with
      // a file base, it resolves like Relative. The difference is that input starting with a drive
      // letter replaces the base path instead of shortening it.
      case State::File:
        set_scheme("file");
        url_.host_kind = HostKind::Empty;
        url_.host.clear();
        if (c == '/' || c == '\\') {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme == "file") {
          url_.host_kind = base_->host_kind;
          url_.host = base_->host;
          url_.path = base_->path;
          url_.query = base_->query;
          if (!start_query_or_fragment(c) && c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(rest_from_pointer())) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            reconsume(State::Path);
          }
        } else {
          reconsume(State::Path);
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme == "file") {
            url_.host_kind = base_->host_kind;
            url_.host = base_->host;
            std::string_view base_first = first_segment(base_->path);
            if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                is_normalized_windows_drive_letter(base_first)) {
              url_.path.push_back('/');
              url_.path.append(base_first);
            }
          }
          reconsume(State::Path);
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (!override_ && is_windows_drive_letter(buffer_)) {
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_kind = HostKind::Empty;
            url_.host.clear();
            state_ = State::PathStart;
          } else {
            auto host = detail::parse_host(buffer_, !special_);
            if (!host) return std::move(host).error();
            if (host->kind == HostKind::Domain && host->serialized == "localhost") {
              url_.host_kind = HostKind::Empty;
              url_.host.clear();
            } else {
              url_.host_kind = host->kind;
              url_.host = std::move(host->serialized);
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        // Special URLs always enter Path, skipping one leading slash if there is one; others may
        // go straight to a query or fragment. With an override, '?' and '#' are path units. At the
        // end, a URL without an authority then gets the path "/".
        if (special_) {
          state_ = State::Path;
          if (c != '/' && c != '\\') --p_;
        } else if (override_ || !start_query_or_fragment(c)) {
          if (c != kEof) {
            state_ = State::Path;
            if (c != '/') --p_;
          } else if (override_ && url_.host_kind == HostKind::None) {
            url_.path.push_back('/');
          }
        }
        break;

      case State::Path:
        // At each segment end the buffered segment is committed. ".." removes the previous
        // segment, and "." adds nothing; when either is the last segment, a trailing '/' is added.
        // "/a/b/../c" gives /a/c, and "/a/.." gives "/".
        if (c == kEof || c == '/' || (special_ && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
          bool slash = c == '/' || (special_ && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path(url_);
            if (!slash) url_.path.push_back('/');
          } else if (is_single_dot(buffer_)) {
            if (!slash) url_.path.push_back('/');
          } else {
            // A drive letter that opens a file path is normalised, so "C|" becomes "C:".
            if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
            url_.path.push_back('/');
            url_.path.append(buffer_);
          }
          buffer_.clear();
          start_query_or_fragment(c);
        } else {
          // Units are percent-encoded as they are taken. The dot checks therefore see the encoded
          // text, which is why the "%2e" forms count.
          percent_encode_append(buffer_, take_run([this](char u) {
                                  return u == '/' || (special_ && u == '\\') || (!override_ && (u == '?' || u == '#'));
                                }),
                                EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        // An opaque path is taken as it stands up to '?' or '#', encoding only C0 controls.
        if (!start_query_or_fragment(c) && c != kEof) {
          percent_encode_append(url_.path, take_run([](char u) { return u == '?' || u == '#'; }),
                                EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // Only UTF-8 is spoken, so encoding the query unit by unit equals encoding it whole.
        if (c == '#') {
          url_.fragment.emplace();
          state_ = State::Fragment;
        } else if (c != kEof) {
          percent_encode_append(*url_.query, take_run([](char u) { return u == '#'; }),
                                special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        // The fragment runs to the end of the input, whatever units it holds.
        if (c != kEof) {
          percent_encode_append(*url_.fragment, take_run([](char) { return false; }), EncodeSet::Fragment);
        }
        break;
    }
    return std::nullopt;
  }

  std::optional<std::string> set_host() {
    auto host = detail::parse_host(buffer_, !special_);
    if (!host) return std::move(host).error();
    // An empty serialised host is kept as HostKind::Empty, so from_components still writes "//".
    url_.host_kind = host->serialized.empty() ? HostKind::Empty : host->kind;
    url_.host = std::move(host->serialized);
    buffer_.clear();
    return std::nullopt;
  }

  std::string_view input_;
  const Components* base_;
  Components& url_;
  std::optional<State> override_;
  State state_;
  // Signed, because a restart sets it to -1 and reconsume at index 0 also steps to -1.
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  bool special_ = false;
  // at_sign_seen_ and password_token_seen_ span every '@' of one authority; inside_brackets_ is
  // set by '[' and cleared by ']'.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Tabs and newlines are dropped anywhere; `storage` holds the copy when there is one.
std::string_view remove_tabs_and_newlines(std::string_view input, std::string& storage) {
  bool has_tab_or_newline = false;
  for (char c : input) has_tab_or_newline = has_tab_or_newline || is_tab_or_newline(c);
  // Without any such unit, the input view is returned as it is and nothing is copied.
  if (!has_tab_or_newline) return input;
  storage.reserve(input.size());
  for (char c : input) {
    if (!is_tab_or_newline(c)) storage.push_back(c);
  }
  return storage;
}

// A new URL also loses leading and trailing C0 controls and spaces; setters keep them.
std::string_view clean_input(std::string_view input, std::string& storage) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  return remove_tabs_and_newlines(input, storage);
}

}  // namespace

Result<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  std::string storage;
  // storage must outlive input, which may now be a view of it.
  input = clean_input(input, storage);
  std::optional<Components> base_components;
  // The base is taken apart into Components so the parser can copy its parts.
  if (base) base_components = base->components();
  Components url;
  Parser parser(input, base_components ? &*base_components : nullptr, url, std::nullopt);
  if (auto error = parser.run()) return err(std::move(*error));
  return from_components(url);
}

Url Url::from_components(const Components& c) {
  Url u;
  std::string& h = u.href_;
  h.reserve(c.scheme.size() + c.username.size() + c.password.size() + c.host.size() + c.path.size() +
            (c.query ? c.query->size() + 1 : 0) + (c.fragment ? c.fragment->size() + 1 : 0) + 16);
  auto pos = [&h] { return h.size(); };
  h.append(c.scheme);
  u.scheme_end_ = pos();
  h.push_back(':');
  u.host_kind_ = c.host_kind;
  u.port_ = c.port;
  if (c.host_kind != HostKind::None) {
    h.append("//");
    u.username_begin_ = pos();
    h.append(c.username);
    u.username_end_ = pos();
    // Without a password, both password offsets sit at the username's end, which gives an empty
    // view.
    u.password_begin_ = u.password_end_ = pos();
    if (!c.password.empty()) {
      h.push_back(':');
      u.password_begin_ = pos();
      h.append(c.password);
      u.password_end_ = pos();
    }
    // '@' is written only when there is userinfo.
    if (!c.username.empty() || !c.password.empty()) h.push_back('@');
    u.host_begin_ = pos();
    h.append(c.host);
    u.host_end_ = pos();
    if (c.port) {
      h.push_back(':');
      h.append(std::to_string(*c.port));
    }
  } else {
    u.username_begin_ = u.username_end_ = u.password_begin_ = u.password_end_ = pos();
    u.host_begin_ = u.host_end_ = pos();
    // With no authority, a path starting with "//" would read back as one. It is written as
    // "/.//x" instead, and path_begin_ is taken after the "/.", so path() still gives "//x".
    if (!c.opaque_path && c.path.size() > 1 && c.path[0] == '/' && c.path[1] == '/') h.append("/.");
  }
  u.opaque_path_ = c.opaque_path;
  u.path_begin_ = pos();
  h.append(c.path);
  u.path_end_ = pos();
  if (c.query) {
    h.push_back('?');
    u.query_begin_ = pos();
    h.append(*c.query);
  }
  if (c.fragment) {
    h.push_back('#');
    u.fragment_begin_ = pos();
    h.append(*c.fragment);
  }
  return u;
}

// Copies each part out of href_ by its offsets, so the Components stay valid after this Url
// changes.
Url::Components Url::components() const {
  Components c;
  c.scheme = scheme();
  c.username = username();
  c.password = password();
  c.host_kind = host_kind_;
  if (auto h = host()) c.host = *h;
  c.port = port_;
  c.path = path();
  c.opaque_path = opaque_path_;
  if (auto q = query()) c.query = std::string(*q);
  if (auto f = fragment()) c.fragment = std::string(*f);
  return c;
}

const std::string& Url::href() const { return href_; }

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

HostKind Url::host_kind() const { return host_kind_; }

std::optional<std::string_view> Url::host() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::optional<std::uint16_t> Url::port() const { return port_; }

std::string_view Url::path() const { return std::string_view(href_).substr(path_begin_, path_end_ - path_begin_); }

bool Url::has_opaque_path() const { return opaque_path_; }

std::optional<std::string_view> Url::query() const {
  // npos_ means there was no '?', which differs from an empty query.
  if (query_begin_ == npos_) return std::nullopt;
  // The query ends just before the '#' that opens the fragment.
  std::size_t end = fragment_begin_ == npos_ ? href_.size() : fragment_begin_ - 1;
  return std::string_view(href_).substr(query_begin_, end - query_begin_);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_begin_ == npos_) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_);
}

// Userinfo can be set only on a URL with a non-empty host and a scheme other than file; otherwise
// the URL stays as it is and false is returned. The value is percent-encoded and the whole href is
// rebuilt. part selects which member is set, so one routine serves both setters.
bool Url::set_userinfo(std::string Components::*part, std::string_view value) {
  if (host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || host_begin_ == host_end_ ||
      scheme() == "file") {
    return false;
  }
  Components c = components();
  (c.*part).clear();
  percent_encode_append(c.*part, value, EncodeSet::Userinfo);
  *this = from_components(c);
  return true;
}

bool Url::set_username(std::string_view value) { return set_userinfo(&Components::username, value); }

bool Url::set_password(std::string_view value) { return set_userinfo(&Components::password, value); }

// Opaque paths cannot be changed. The new path is parsed from PathStart under the URL's own
// scheme, so dot segments and encoding apply. '?' and '#' become path units instead of starting a
// query, and leading and trailing spaces are kept.
void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  Components c = components();
  c.path.clear();
  std::string storage;
  Parser parser(remove_tabs_and_newlines(value, storage), nullptr, c, State::PathStart);
  (void)parser.run();
  *this = from_components(c);
}

}  // namespace korvanta::url
