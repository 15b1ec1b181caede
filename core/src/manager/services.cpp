/*
 * Builds the product's services record: system link storage, a system proxy using the record's
 * tools, and the built-in trace and updater settings.
 */
#include "manager/services.h"

namespace korvanta {

std::shared_ptr<const Services> Services::product() {
  auto s = std::make_shared<Services>();
  s->links = LinkStorage::system();
  s->proxy = std::make_shared<SystemProxy>(s->tools);
  s->trace = TraceEndpoint::built_in();
  s->updater = updater::UpdaterSettings::built_in();
  return s;
}

}  // namespace korvanta
