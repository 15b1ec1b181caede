/*
 * Wraps the real `gsettings` so that it reads and writes a keyfile store in a temporary folder.
 * The constructor checks that the keyfile backend is really in use before any test writes. Reads
 * and writes each run one `gsettings` child with this desktop's environment and throw on failure.
 */
#include "support/keyfile_desktop.h"

#include "platform/run_program.h"
#include "proxy/gsettings.h"
#include "support/script_file.h"

#include <stdexcept>

namespace korvanta::testing {

KeyfileDesktop::KeyfileDesktop() {
  // With the keyfile backend, the store is kept under XDG_CONFIG_HOME. Pointing that at the
  // temporary folder places it at `config/glib-2.0/settings/keyfile` there.
  tools_.child_env = {{"GSETTINGS_BACKEND", "keyfile"},
                      {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
  tools_.data_dir = dir_ / "data";
  // Before the first write: a read that names the backend it chose must name the keyfile one,
  // or a write could reach the machine's own settings.
  auto env = tools_.child_env;
  // The debug output is added only to the probe's copy of the environment. The children that
  // `tools()` runs do not get it.
  env.emplace_back("G_MESSAGES_DEBUG", "all");
  auto probe = run_program("gsettings", {"get", std::string(kProxySchema), "mode"}, env);
  // GLib prints debug messages on standard output or standard error, by version.
  if (!probe || (probe->out + probe->err).find("keyfile (GKeyfileSettingsBackend)") == std::string::npos)
    throw std::runtime_error("gsettings would not use the keyfile backend");
  // Writing a value forces the keyfile to be created. The existence check below then confirms that
  // the write went to the temporary folder.
  put(kProxySchema, "mode", "none");
  if (!std::filesystem::exists(dir_ / "config" / "glib-2.0" / "settings" / "keyfile"))
    throw std::runtime_error("gsettings ignored the keyfile backend");
}

SystemTools KeyfileDesktop::tools_with(std::filesystem::path gsettings) const {
  SystemTools t = tools_;
  t.gsettings = std::move(gsettings);
  return t;
}

std::string KeyfileDesktop::get(std::string_view schema, std::string_view key) const {
  auto run = run_program("gsettings", {"get", std::string(schema), std::string(key)}, tools_.child_env);
  if (!run || !run->success()) throw std::runtime_error("gsettings get failed");
  std::string out = run->out;
  // Only one trailing newline is removed, so "'none'\n" becomes "'none'" and the quotes stay.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void KeyfileDesktop::put(std::string_view schema, std::string_view key, std::string_view value) const {
  auto run = run_program("gsettings", {"set", std::string(schema), std::string(key), std::string(value)},
                         tools_.child_env);
  // When the program could not be run at all, there is no stderr to report, so the error text of
  // the run itself is used instead.
  if (!run || !run->success()) throw std::runtime_error("gsettings set failed: " + (run ? run->err : run.error()));
}

void KeyfileDesktop::set_http(const ProxySettings& s) const {
  put(kProxySchema, "mode", s.mode);
  put(kHttpProxySchema, "host", s.host);
  put(kHttpProxySchema, "port", std::to_string(s.port));
}

namespace {
// Strips one pair of surrounding single quotes: "'manual'" becomes "manual". A lone "'" has size 1
// and is returned as it is.
std::string unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}
}  // namespace

ProxySettings KeyfileDesktop::http() const {
  // The port is printed without quotes, for example "8080", so `std::stoi` parses it directly; a
  // value it cannot parse throws.
  return {unquote(get(kProxySchema, "mode")), unquote(get(kHttpProxySchema, "host")),
          std::stoi(get(kHttpProxySchema, "port"))};
}

ProxySettings KeyfileDesktop::https() const {
  return {unquote(get(kProxySchema, "mode")), unquote(get(kHttpsProxySchema, "host")),
          std::stoi(get(kHttpsProxySchema, "port"))};
}

std::filesystem::path KeyfileDesktop::script(std::string_view name, std::string_view body) const {
  return write_script(dir_ / std::string(name), body);
}

}  // namespace korvanta::testing
