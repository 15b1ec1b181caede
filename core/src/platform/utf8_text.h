// Text helpers for what child processes print and what marker files hold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanta {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode white space (the White_Space property) removed at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Words of valid UTF-8 text separated by runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text);

// Lines split at LF, each losing one trailing CR; a final LF makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace korvanta
