// Test support: plain HTTP calls to the local OpenSearch node, to read back
// what the service stored.
#pragma once

#include <string>

namespace testsupport {

struct HttpAnswer {
  long status = 0;  // 0 when no answer
  std::string body;
};

// method: GET, POST, PUT, DELETE, HEAD. base: host:port (no scheme).
HttpAnswer Http(const std::string& method, const std::string& base, const std::string& path,
                const std::string& body = "", const std::string& contentType = "application/json");

}  // namespace testsupport
