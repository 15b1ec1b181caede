/*
 * Keeps the subscription link in the secret store and falls back to config.json. store_task runs
 * each store call on the blocking pool and turns any error into a StoreFailure whose flag
 * separates a thrown exception from an error the store returned. load_subscription_url reads the
 * store first and consults the config file only when the store holds no link or the read fails.
 */
#include "config/link_storage.h"

#include "config/app_config.h"
#include "platform/log.h"
#include "platform/xdg_dirs.h"

namespace korvanta {
namespace {

// Runs one store call on the blocking pool; an exception out of it is a task failure. The job
// catches it itself: g++ 12 miscompiles a try block around co_await.
template <class T, class F>
rt::Task<Result<T, StoreFailure>> store_task(F call) {
  auto job = [call = std::move(call)]() mutable noexcept -> Result<T, StoreFailure> {
    try {
      auto r = call();
      // An error the store returned: task_failed is false, and the text is the error's own.
      if (!r) return err(StoreFailure{false, r.error().text()});
      return std::move(r).value();
    } catch (const std::exception& e) {
      // A thrown exception sets task_failed, which load_subscription_url logs as a panicked task.
      return err(StoreFailure{true, std::string("blocking task failed: ") + e.what()});
    } catch (...) {
      return err(StoreFailure{true, "blocking task failed"});
    }
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace

LinkStorage LinkStorage::system() { return {secret_service_store(kStoreService, kStoreAccount), app_data_dir()}; }

rt::Task<Result<std::optional<std::string>, StoreFailure>> secure_store_read_task(std::shared_ptr<SecretStore> store) {
  return store_task<std::optional<std::string>>([store] { return store->read(); });
}

rt::Task<Result<Unit, StoreFailure>> secure_store_save_task(std::shared_ptr<SecretStore> store, std::string link) {
  return store_task<Unit>([store, link = std::move(link)] { return store->write(link); });
}

rt::Task<Result<Unit, StoreFailure>> secure_store_delete_task(std::shared_ptr<SecretStore> store) {
  return store_task<Unit>([store] { return store->remove(); });
}

rt::Task<std::optional<std::string>> load_subscription_url(LinkStorage storage) {
  auto stored = co_await secure_store_read_task(storage.store);
  if (stored) {
    // A stored link is returned at once; a successful read with no link falls through to the file
    // without a warning.
    if (*stored) co_return std::move(*stored);
  } else if (stored.error().task_failed) {
    log::warn(log::target::kCommands, "secure store task panicked: {}", stored.error().text);
  } else {
    log::warn(log::target::kCommands, "secure store read failed: {}, trying config file fallback", stored.error().text);
  }
  // Reached for an empty store and for both kinds of failure; the file load itself never fails.
  auto config = co_await load_app_config(storage.data_dir);
  co_return std::move(config.subscription_url);
}

}  // namespace korvanta
