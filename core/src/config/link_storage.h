// Where the subscription link lives: the credential store first, config.json as the fallback.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/secret_store.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace korvanta {

inline constexpr const char* kStoreService = "site.korvanta.desktop";
inline constexpr const char* kStoreAccount = "subscription_url";

struct LinkStorage {
  std::shared_ptr<SecretStore> store;
  std::filesystem::path data_dir;

  // The Secret Service entry and the application data folder.
  static LinkStorage system();
};

// A store operation that failed: the store refused (`text` is the SecureStoreError text) or the
// blocking task itself failed (`text` is the task failure's).
struct StoreFailure {
  bool task_failed = false;
  std::string text;
};

rt::Task<Result<std::optional<std::string>, StoreFailure>> secure_store_read_task(std::shared_ptr<SecretStore> store);
rt::Task<Result<Unit, StoreFailure>> secure_store_save_task(std::shared_ptr<SecretStore> store, std::string link);
rt::Task<Result<Unit, StoreFailure>> secure_store_delete_task(std::shared_ptr<SecretStore> store);

// The stored link: the store's text when it has one (even empty), else config.json's.
rt::Task<std::optional<std::string>> load_subscription_url(LinkStorage storage);

}  // namespace korvanta
