/*
 * Starts the service binary as a child process in the stack's certificate directory and then
 * observes it from outside: its captured output shows when it consumes, its health port answers
 * HTTP, and a signal ends it.
 */
#include "aggregator_process.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "stack_env.h"

namespace testsupport {

std::string AggregatorBin() {
  const char* b = std::getenv("AGGREGATOR_BIN");
  return b ? b : SourceDir() + "/build/bin/aggregator";
}

Aggregator::Aggregator(const std::string& logName, std::map<std::string, std::string> extraEnv)
    : healthPort_(FreePort()) {
  std::map<std::string, std::string> env = {
      {"ZK_URI", Stack("ZK_URI")},
      {"ZK_DIGEST_USER", Stack("ZK_DIGEST_USER")},
      {"ZK_DIGEST_PASSWORD", Stack("ZK_DIGEST_PASSWORD")},
      {"OS_URI", ""},
      {"KAFKA_URI", ""},
      {"AGGREGATOR_GATE_PERIOD", "0.5"},
      {"AGGREGATOR_HEALTH_ADDR", "127.0.0.1:" + std::to_string(healthPort_)},
      {"AGGREGATOR_DEBUG_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
  };
  // Applied after the defaults so that the caller's value wins. An empty value, like those of the
  // two URIs above, removes the variable from the child's environment.
  for (auto& [k, v] : extraEnv) env[k] = v;
  logFile_ =
      (std::filesystem::temp_directory_path() / (UniqueName("aggregator-" + logName) + ".log"))
          .string();
  proc_ = std::make_unique<Process>(std::vector<std::string>{AggregatorBin()}, env,
                                    Stack("STACK_CERTS_DIR"), logFile_);
}

bool Aggregator::Consuming(int times, std::chrono::seconds limit) {
  return proc_->WaitForOutput("open search is up, Turning on kafka", limit, times);
}

HttpAnswer Aggregator::Health(const std::string& path) const {
  return Http("GET", "127.0.0.1:" + std::to_string(healthPort_), path);
}

int Aggregator::Stop(std::chrono::seconds limit) {
  proc_->Signal(SIGTERM);
  // A service that the signal itself kills gives 143 (128 + 15) here, not an exit status of its
  // own.
  return proc_->Wait(limit);
}

}  // namespace testsupport
