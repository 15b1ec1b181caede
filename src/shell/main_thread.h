// Hands work to the GTK main thread from any thread. Always queued, never run in place, so a
// runtime thread never touches GTK.
#pragma once

#include <functional>

namespace korvanta::shell {

void post_to_main(std::function<void()> fn);

}  // namespace korvanta::shell
