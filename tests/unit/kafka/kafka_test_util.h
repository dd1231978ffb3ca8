// Helpers of the consumer's tests: environment and working directory scopes.
#pragma once

#include <filesystem>

#include "scoped_env.h"

namespace kafka_test {

namespace fs = std::filesystem;

using testsupport::ScopedEnv;

// Moves into an existing directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() {
    std::error_code ec;
    fs::current_path(old_, ec);
  }

 private:
  fs::path old_;
};

}  // namespace kafka_test
