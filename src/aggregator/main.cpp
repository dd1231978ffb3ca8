// The aggregator service: consumes scanner events and keeps the insight
// indices of the search store up to date.
#include <csignal>

#include "aggregator/service.h"
#include "clog/clog.h"
#include "czk/czk.h"

int main() {
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the signal listener.
  aggregator::BlockStopSignals();
  // A peer that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  clog::SetCompName("vorn-aggregator");
  clog::SetLevelSource(czk::LogLevelSource());

  return aggregator::RunService(aggregator::ConfigFromEnv(), aggregator::ServiceHooks{});
}
