/*
 * Converts ProxyMode to and from its two text names. Both directions use the same names, so a name
 * written out reads back as the same mode.
 */
#include "manager/connection_state.h"

namespace korvanta {

std::string_view proxy_mode_name(ProxyMode mode) {
  return mode == ProxyMode::TunMode ? "TunMode" : "SystemProxy";
}

bool parse_proxy_mode(std::string_view text, ProxyMode& out) {
  if (text == "TunMode") {
    out = ProxyMode::TunMode;
    return true;
  }
  if (text == "SystemProxy") {
    out = ProxyMode::SystemProxy;
    return true;
  }
  // On unknown text, out is left untouched.
  return false;
}

}  // namespace korvanta
