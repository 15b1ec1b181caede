/*
 * Keeps a host route for one address through the current default gateway. Each such address is
 * recorded as a line of a marker file in the data folder, so the route can still be deleted after
 * a crash. Adding first removes any earlier route and line for the address, then appends the line,
 * then runs ip route add. Removal deletes the route whatever the outcome, then drops the line, and
 * deletes the marker once no line is left.
 */
#include "tun/route_exclusion.h"

#include "platform/exit_status.h"
#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/make_folders.h"
#include "platform/text_file.h"
#include "platform/unique_fd.h"
#include "platform/utf8_text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace korvanta {
namespace {

// "route <verb> <host>/32" or "-6 route <verb> <host>/128", then `rest`.
std::vector<std::string> host_route_args(std::string_view verb, const IpAddress& target) {
  std::vector<std::string> args;
  if (target.is_v6()) args.emplace_back("-6");
  args.emplace_back("route");
  args.emplace_back(verb);
  args.push_back(target.to_string() + (target.is_v6() ? "/128" : "/32"));
  return args;
}

// A file whose last byte is not a line feed: a new line must start before anything is added.
bool ends_mid_line(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  // A missing, unopenable, non-regular or empty file needs no extra line feed.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  // pread reads just the last byte without moving any file offset.
  return ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

void drop_marker_line(const std::filesystem::path& marker, const std::string& target) {
  // A marker that cannot be read is left as it is.
  auto text = read_utf8_file(marker);
  if (!text) return;
  std::string kept;
  bool any = false;
  for (auto line : split_lines(*text)) {
    // Lines are compared after trimming, so every line naming the target goes, duplicates
    // included. Each kept line ends with a line feed.
    if (trim_unicode_space(line) == target) continue;
    kept.append(line).push_back('\n');
    any = true;
  }
  std::error_code ec;
  // When no line is left, the marker is deleted, and a failure to delete it is ignored.
  if (!any) {
    std::filesystem::remove(marker, ec);
    return;
  }
  // The line left in place only makes the next recovery delete a route that is gone.
  if (auto written = write_file(marker, kept, WriteMode::Replace, 0666); !written)
    log::warn(log::target::kTun, "Could not rewrite {}: {}", marker.string(), os_error_text(written.error()));
}

Result<Unit, TunError> append_marker_line(const std::filesystem::path& marker, const std::string& target) {
  (void)make_folders(marker.parent_path());  // a failure shows in the write below
  const std::string line = (ends_mid_line(marker) ? "\n" : "") + target + '\n';
  if (auto written = write_file(marker, line, WriteMode::Append, 0666); !written) {
    const std::string why = fmt::format("could not write {}: {}", marker.string(), os_error_text(written.error()));
    log::error(log::target::kTun, "Route exclusion for {} not added, crash recovery could not undo it: {}", target,
               why);
    // The caller stops here, before any route is added.
    return err(TunError::start_failed(why));
  }
  return Unit{};
}

}  // namespace

std::filesystem::path route_marker_path(const SystemTools& tools) {
  return tools.data_folder() / ".route-exclusion";
}

std::optional<IpAddress> parse_default_gateway(std::string_view ip_output) {
  const std::string text = utf8_lossy(ip_output);
  for (auto line : split_lines(text)) {
    auto words = split_unicode_space(line);
    if (words.size() < 3 || words[0] != "default" || words[1] != "via") continue;
    if (auto gateway = parse_ip_address(words[2])) return gateway;
  }
  return std::nullopt;
}

Result<IpAddress, TunError> default_gateway(const SystemTools& tools) {
  auto run = run_program(tools.ip, {"route", "show", "default"}, tools.child_env);
  // A program that could not be run and output without a usable default line fail with different
  // messages.
  if (!run) return err(TunError::start_failed(fmt::format("ip route failed: {}", run.error())));
  if (auto gateway = parse_default_gateway(run->out)) return *gateway;
  return err(TunError::start_failed("could not find default gateway"));
}

// Clears any earlier route and marker line for the target first, so repeated adds leave one route
// and one line.
Result<Unit, TunError> add_route_exclusion(const IpAddress& target, const IpAddress& gateway,
                                           const SystemTools& tools) {
  (void)remove_route_exclusion(target, tools);
  // Recorded before the route exists, so no route is ever left that the marker does not name.
  if (auto recorded = append_marker_line(route_marker_path(tools), target.to_string()); !recorded) return recorded;

  auto args = host_route_args("add", target);
  args.emplace_back("via");
  args.push_back(gateway.to_string());
  auto run = run_program(tools.ip, args, tools.child_env);
  if (!run) return err(TunError::start_failed(fmt::format("ip route add failed: {}", run.error())));
  // A non-zero exit is reported with ip's standard error text.
  if (!run->success())
    return err(TunError::start_failed(fmt::format("ip route add failed: {}", utf8_lossy(run->err))));
  log::info(log::target::kTun, "Route exclusion added: {} via {}", target.to_string(), gateway.to_string());
  return Unit{};
}

// Always succeeds. The outcome of the delete is ignored, so removing a route that does not exist
// is harmless, and the marker line is dropped either way.
Result<Unit, TunError> remove_route_exclusion(const IpAddress& target, const SystemTools& tools) {
  (void)run_program(tools.ip, host_route_args("delete", target), tools.child_env);
  drop_marker_line(route_marker_path(tools), target.to_string());
  log::info(log::target::kTun, "Route exclusion removed: {}", target.to_string());
  return Unit{};
}

}  // namespace korvanta
