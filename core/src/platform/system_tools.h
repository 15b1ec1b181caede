// Where the system's own tools and the application data folder are found. The defaults are the
// product's (programs on the search path, the folder of app_data_dir); tests point them at
// stand-ins and temporary folders.
#pragma once

#include "platform/run_program.h"

#include <filesystem>

namespace korvanta {

struct SystemTools {
  std::filesystem::path gsettings = "gsettings";
  std::filesystem::path ip = "ip";
  ProgramEnv child_env;            // added to the environment of every tool run
  std::filesystem::path data_dir;  // empty: app_data_dir(), read afresh each time

  std::filesystem::path data_folder() const;
};

}  // namespace korvanta
