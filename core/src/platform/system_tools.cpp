/*
 * An empty data_dir falls back to app_data_dir() on each call.
 */
#include "platform/system_tools.h"

#include "platform/xdg_dirs.h"

namespace korvanta {

std::filesystem::path SystemTools::data_folder() const {
  return data_dir.empty() ? app_data_dir() : data_dir;
}

}  // namespace korvanta
