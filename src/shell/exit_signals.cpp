#include "shell/exit_signals.h"

#include <glib-unix.h>

#include <csignal>
#include <optional>
#include <utility>

namespace korvanta::shell {
namespace {

// Main thread only: the sources are dispatched by the default main context.
std::function<void(int)> g_handler;
std::optional<int> g_waiting;

gboolean on_signal(gpointer signal) {
  const int sig = GPOINTER_TO_INT(signal);
  if (g_handler)
    g_handler(sig);
  else
    g_waiting = sig;
  return G_SOURCE_CONTINUE;
}

}  // namespace

void catch_exit_signals() {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) g_unix_signal_add(sig, &on_signal, GINT_TO_POINTER(sig));
}

void on_exit_signal(std::function<void(int)> handler) {
  g_handler = std::move(handler);
  if (!g_handler || !g_waiting) return;
  // Handed over from the loop, like every other signal: the handler may end the loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        if (g_waiting) on_signal(GINT_TO_POINTER(*std::exchange(g_waiting, std::nullopt)));
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

}  // namespace korvanta::shell
