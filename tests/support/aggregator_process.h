// Test support: the service binary started against the local stack, as an
// operator would start it: the stack's configuration tree and certificates,
// its own liveness and debug ports, its log in a temporary file.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "process.h"
#include "search_http.h"

namespace testsupport {

// The binary under test: AGGREGATOR_BIN (set by the test registration), else
// build/bin/aggregator of the source tree.
std::string AggregatorBin();

class Aggregator {
 public:
  // logName names the log file; extraEnv is added to (or overrides) the
  // service's environment: the stack's ZooKeeper and digest identity, no
  // store or broker fallbacks (they come from the tree), a store health
  // check every half second.
  explicit Aggregator(const std::string& logName, std::map<std::string, std::string> extraEnv = {});

  Process& P() { return *proc_; }
  std::string Log() const { return proc_->Output(); }
  const std::string& LogFile() const { return logFile_; }
  // Waits until the service has turned consumption on `times` times.
  bool Consuming(int times = 1, std::chrono::seconds limit = std::chrono::seconds(90));
  // SIGTERM, then the exit status (-1 when it did not end within limit).
  int Stop(std::chrono::seconds limit = std::chrono::seconds(120));
  // A GET answer of the liveness server (readiness, metrics).
  HttpAnswer Health(const std::string& path) const;
  int HealthPort() const { return healthPort_; }

 private:
  const int healthPort_;
  std::string logFile_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
