// A private X server for tests: Xvfb picks a free display itself (-displayfd), is stopped when
// the session ends and killed when the test process dies first.
#pragma once

#include "support/child_program.h"

#include <memory>
#include <string>

namespace korvanta::testing {

class XvfbSession {
 public:
  // Starts Xvfb with one screen of the given size; throws when it does not come up.
  XvfbSession(int width, int height);
  ~XvfbSession();

  // ":N"
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProgram> server_;
  std::string display_;
};

}  // namespace korvanta::testing
