// Where programs are on disk: whether one is there before it is started, and the folder of the
// client's own executable, which is searched for the programs shipped beside it.
#pragma once

#include <filesystem>
#include <optional>

namespace korvanta {

// Whether anything is at the path, a link counting by what it points at. Whether it can be run is
// left to the start, which reports that with its own error.
bool program_exists(const std::filesystem::path& path);

// The folder of the running executable; nullopt when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> executable_dir();

}  // namespace korvanta
