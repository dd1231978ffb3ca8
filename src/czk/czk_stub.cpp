// Placeholder until the ZooKeeper client lands: behaves as a store that is
// not configured.
#include <cstdlib>

#include "czk/czk.h"

namespace czk {

errors::Err InitCZK() {
  const char* uri = std::getenv("ZK_URI");
  if (uri == nullptr || *uri == '\0') {
    return errors::New(errors::ErrConfigReadFailed, "Invalid ZK details");
  }
  return errors::Plain("configuration store client not available");
}

std::expected<std::string, errors::Err> GetConfigParam(std::string_view) {
  if (auto err = InitCZK()) return std::unexpected(err);
  return std::unexpected(errors::Plain("Invalid config parameter"));
}

std::optional<ParamEntry> IsValidParamName(std::string_view) { return std::nullopt; }

clog::LevelSource LogLevelSource() {
  return [](std::string&, std::unique_ptr<clog::LevelStream>&) -> errors::Err { return InitCZK(); };
}

}  // namespace czk
