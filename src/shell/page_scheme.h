// Serves the page's internal scheme from the asset table.
#pragma once

#include "shell/asset_table.h"
#include "shell/csp.h"

#include <webkit2/webkit2.h>

namespace korvanta::shell {

struct PageSource {
  AssetTable assets;
  SecurityConfig security;
};

// Registers the scheme on `context`; `source` must outlive it.
void register_page_scheme(WebKitWebContext* context, const PageSource* source);

}  // namespace korvanta::shell
