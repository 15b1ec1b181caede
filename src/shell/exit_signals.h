// SIGTERM (a logout, a service stop, a shutdown), SIGHUP (the desktop's bus or terminal goes) and
// SIGINT (Ctrl+C) as exit requests of the main loop, so that they undo what "Выход" undoes.
#pragma once

#include <functional>

namespace korvanta::shell {

// From now on these signals are taken by GLib's sources on the default main context, so their
// default action never ends the process, however many come. One that comes before a handler is
// set waits for it.
void catch_exit_signals();

// Runs `handler` on the main loop for each of these signals; an empty handler stops that.
void on_exit_signal(std::function<void(int signal)> handler);

}  // namespace korvanta::shell
