#pragma once

#include <filesystem>

namespace korvanta {

// The folder `korvanta` in the data home. Reads the environment on every call; creates nothing.
std::filesystem::path app_data_dir();

// The home folder: HOME when set and not empty, else the password database's entry; empty when
// there is none.
std::filesystem::path home_dir();

}  // namespace korvanta
