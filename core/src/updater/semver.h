// Semantic Versioning 2.0.0: parsing and the precedence order, with build metadata as the last
// tie-break so that the order is total.
#pragma once

#include "platform/result.h"

#include <compare>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::updater {

struct Version {
  // Numbers kept as their digits: no leading zeros, so longer means greater.
  std::string major, minor, patch;
  std::vector<std::string> pre;    // identifiers after "-"
  std::vector<std::string> build;  // identifiers after "+"
  std::string text;                // as given

  static Result<Version, std::string> parse(std::string_view text);
};

std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace korvanta::updater
