#include "run.h"

#include "lib/crypto_provider.h"
#include "lib/fatal.h"
#include "lib/file_log.h"
#include "lib/shell_hooks.h"
#include "manager/app_state.h"
#include "platform/runtime.h"
#include "platform/xdg_dirs.h"
#include "shell/context.h"
#include "shell/exit_signals.h"
#include "shell/shell.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace korvanta {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Builds the application context on a thread with an 8 MiB stack and joins it.
shell::Context build_context() {
  shell::ContextSlot slot;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, &shell::context_thread_main, &slot) != 0)
    fatal("unable to create thread with 8MiB stack");
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (slot.failure || !slot.context) {
    std::string why = "unknown error";
    try {
      if (slot.failure) std::rethrow_exception(slot.failure);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*slot.context);
}

}  // namespace

void run() {
  shell::prepare_environment();

  if (auto installed = install_default_crypto_provider(); !installed)
    fatal("failed to install the default crypto provider: " + installed.error());

  setup_file_logging(app_data_dir());
  // Before anything of the system changes. A signal that comes before the window is taken when
  // the loop starts, and ends the program at once with 0: the window and the setup hook are not
  // made, and the exit handler finds nothing of this run to undo.
  shell::catch_exit_signals();

  auto state = std::make_shared<AppState>();
  auto services = Services::product();
  // Lives until the process exits: tasks may still hold its executor when the loop ends.
  auto* runtime = new rt::Runtime();
  auto ex = runtime->executor();

  shell::ShellBuilder builder;
  builder.plugin("shell")
      .plugin("updater")
      .invoke_handler(command_handler(ex, state, services))
      .setup(setup_hook(ex, state, services));

  shell::Context context = build_context();

  auto built = builder.build(std::move(context));
  if (!built) fatal("failed to build Korvanta: " + built.error());
  std::unique_ptr<shell::Shell> app = std::move(*built);

  auto code = app->run(run_event_handler(state, services));
  if (!code) fatal(code.error());
  app.reset();
  std::fflush(nullptr);
  // No static destructors: the runtime's threads may still be logging.
  std::_Exit(*code);
}

}  // namespace korvanta
