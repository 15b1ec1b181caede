/*
 * Fills the built-in settings from the build's constants and pinning defaults; every other field
 * keeps its declared default.
 */
#include "updater/updater_settings.h"

#include "korvanta_settings.h"

namespace korvanta::updater {

UpdaterSettings UpdaterSettings::built_in() {
  UpdaterSettings s;
  s.endpoint = settings::kUpdateEndpoint;
  s.pubkey = settings::kUpdatePubkey;
  s.current_version = settings::kAppVersion;
  s.tls = pinning::PinSettings::built_in();
  return s;
}

}  // namespace korvanta::updater
