#pragma once

#include <filesystem>

namespace korvanta {

// The folder `korvanta` in the data home. Reads the environment on every call; creates nothing.
std::filesystem::path app_data_dir();

// The home folder: HOME when set and not empty, else the password database's entry; empty when
// there is none.
std::filesystem::path home_dir();

// An XDG base folder: the variable when it holds an absolute path, else `in_home` inside the home
// folder; empty when there is neither.
std::filesystem::path xdg_base_dir(const char* variable, const std::filesystem::path& in_home);

}  // namespace korvanta
