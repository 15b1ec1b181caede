/*
 * Walks the route marker line by line, turning each trimmed line that parses as an address into a
 * remove_route_exclusion call whose result is dropped.
 */
#include "tun/stale_routes.h"

#include "platform/ip_address.h"
#include "platform/log.h"
#include "platform/text_file.h"
#include "platform/utf8_text.h"
#include "tun/route_exclusion.h"

namespace korvanta {

void cleanup_stale_route_exclusions(const SystemTools& tools) {
  const auto marker = route_marker_path(tools);
  auto text = read_utf8_file(marker);
  if (!text) return;
  for (auto line : split_lines(*text)) {
    auto address = parse_ip_address(trim_unicode_space(line));
    if (!address) continue;
    log::info(log::target::kTun, "Stale route exclusion marker found ({}) — cleaning up",
              address->to_string());
    (void)remove_route_exclusion(*address, tools);
  }
  // Lines that are not addresses are skipped silently, yet the marker is deleted all the same; a
  // failed delete is ignored.
  std::error_code ec;
  std::filesystem::remove(marker, ec);
}

}  // namespace korvanta
