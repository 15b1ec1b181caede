/*
 * Prepares NaiveProxy configuration files: it picks the cache folder, names one file per process
 * and instant, renders the JSON, writes it privately and schedules its deletion.
 * write_naive_config runs write_naive_config_task on a new thread with its own single-threaded
 * io_context and joins it, so a synchronous caller gets the result. write_into turns the task's
 * std::error_code into a TransportError and stores it in an optional owned by the caller.
 */
#include "naive/naive_config.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/make_folders.h"
#include "platform/xdg_dirs.h"
#include "transport/private_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace korvanta {

namespace asio = boost::asio;

namespace {

// outcome points into write_naive_config's frame, which outlives this coroutine because the writer
// thread is joined before that function returns.
rt::Task<void> write_into(std::filesystem::path dir, std::filesystem::path path, std::string content,
                          std::optional<Result<Unit, TransportError>>* outcome) {
  auto r = co_await write_naive_config_task(std::move(dir), std::move(path), std::move(content));
  if (r.ok())
    outcome->emplace(Unit{});
  else
    outcome->emplace(err(TransportError::start_failed(os_error_text(r.error()))));
}

}  // namespace

std::filesystem::path naive_config_dir() {
  auto cache_home = xdg_base_dir("XDG_CACHE_HOME", ".cache");
  // An empty result from xdg_base_dir falls back to TMPDIR, or to /tmp when TMPDIR is unset.
  if (cache_home.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    cache_home = tmp ? tmp : "/tmp";
  }
  return cache_home / "korvanta-naive";
}

std::string naive_config_file_name() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The process id and the nanosecond count make names differ between processes and between calls
  // made at different nanoseconds. A clock before the epoch gives 0, not a negative number.
  return fmt::format("naive-{}-{}.json", ::getpid(), nanos < 0 ? 0 : nanos);
}

std::filesystem::path naive_config_path(const std::filesystem::path& dir, std::string_view file_name) {
  return dir / file_name;
}

std::string naive_config_content(std::string_view listen, std::string_view proxy_url) {
  nlohmann::json doc = {{"listen", listen}, {"padding", true}, {"proxy", proxy_url}};
  // dump(-1) gives a single compact line. With replace, invalid UTF-8 in the inputs is substituted
  // instead of throwing, and ensure_ascii false keeps other non-ASCII text as it is.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

rt::Task<Result<Unit, std::error_code>> write_naive_config_task(std::filesystem::path dir,
                                                                std::filesystem::path path,
                                                                std::string content) {
  if (auto made = make_folders(dir, 0700); !made) co_return err(made.error());
  // The chmod runs after every successful make_folders, so a folder that existed with a wider mode
  // is narrowed to 0700 as well.
  if (::chmod(dir.c_str(), 0700) != 0) co_return err(os_error(errno));
  co_return write_private_file(path, content);
}

Result<Unit, TransportError> write_naive_config(const std::filesystem::path& dir,
                                                const std::filesystem::path& path,
                                                std::string_view content) {
  std::optional<Result<Unit, TransportError>> outcome;
  try {
    // Captures by reference: dir, path, content and outcome all live in this frame, which the join
    // keeps alive until the thread ends.
    std::thread writer([&] {
      try {
        asio::io_context io{1};
        asio::co_spawn(io, write_into(dir, path, std::string(content), &outcome),
                       [](std::exception_ptr e) {
                         // An exception from the coroutine is rethrown out of io.run and lands in
                         // the catch below as a thread failure.
                         if (e) std::rethrow_exception(e);
                       });
        io.run();
      } catch (...) {
        outcome.emplace(err(TransportError::start_failed("naive config file thread panicked")));
      }
    });
    writer.join();
  } catch (const std::system_error& e) {
    return err(TransportError::start_failed(
        fmt::format("failed to start naive config file thread: {}", os_error_text(e.code().value()))));
  }
  // An empty outcome means the coroutine ended without recording any result.
  if (!outcome) return err(TransportError::start_failed("naive config file thread panicked"));
  return std::move(*outcome);
}

ConfigFile remove_naive_config_later(const rt::Executor& ex, const std::filesystem::path& path, ReadWatch watch,
                                     const Child& child, std::uint16_t port, const Timings& timings) {
  // Passes the naive log target and label to the shared delete_once_read, which does the waiting
  // and the deleting.
  return delete_once_read(ex, path, std::move(watch), child, port, timings, log::target::kNaive, "naive");
}

}  // namespace korvanta
