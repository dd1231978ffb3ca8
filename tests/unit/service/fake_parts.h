// The parts of a Service for its unit tests: a search store client that
// is never reached, no dead-letter producer, no event path, and a gate that
// waits for a stop signal. A test derives and overrides the step it looks at.
#pragma once

#include <memory>
#include <utility>

#include "service/service.h"
#include "service/settings.h"

namespace servicetest {

class FakeParts : public service::ServiceParts {
 public:
  errors::Err InitStoreClient(search_store::OpenSearch&) override { return nullptr; }
  std::shared_ptr<kafka::Producer> NewDeadLetterProducer(
      const service::Settings&, const std::shared_ptr<config_store::ConfigStore>&) override {
    return nullptr;
  }
  std::shared_ptr<pipeline::Aggregation> NewEventPath(const service::Settings&,
                                                      search_store::OpenSearch&,
                                                      const service::Pools&,
                                                      pipeline::DeadLetterSink) override {
    return nullptr;
  }
  errors::Err RunGate(const service::GateInputs&, service::ConsumerSlot&,
                      service::SignalChannel& signals) override {
    signals.Receive();
    return nullptr;
  }
};

// A service on `config` without a configuration store, made of `parts`.
inline service::Service ServiceOn(const service::ServiceConfig& config,
                                  std::unique_ptr<service::ServiceParts> parts) {
  service::Settings settings;
  settings.service = config;
  return service::Service(std::move(settings), nullptr, std::move(parts));
}

}  // namespace servicetest
