// The aggregator service: consumes scanner events and keeps the insight
// indices of the search store up to date.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "config_store/config_store.h"
#include "logging/logging.h"
#include "service/check_config.h"
#include "service/command_line.h"
#include "service/memory.h"
#include "service/service.h"
#include "service/settings.h"
#include "tls/process_policy.h"
#include "tls/tls.h"

int main(int argc, char** argv) {
  const service::CommandLine commandLine =
      service::ParseCommandLine(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  switch (commandLine.command) {
    case service::Command::kRun: break;
    case service::Command::kVersion: std::printf("%s\n", service::VersionLine().c_str()); return 0;
    case service::Command::kHelp: service::PrintHelp(stdout); return 0;
    case service::Command::kListSettings: service::PrintSettingsList(stdout); return 0;
    case service::Command::kCheckConfig: {
      const int status = service::CheckConfig(std::getenv, stdout);
      // A store that did not answer in time may still hold a thread of the
      // check: end without running destructors under it.
      std::fflush(stdout);
      std::_Exit(status);
    }
    case service::Command::kUsageError:
      std::fprintf(stderr, "aggregator: unknown argument %s\n", commandLine.unknown.c_str());
      service::PrintUsage(stderr);
      return 2;
  }

  // Before any thread exists: the arenas are chosen as threads first
  // allocate.
  service::ConfigureAllocator(service::AllocatorLimits{}, std::getenv);
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the signal listener.
  service::BlockStopSignals();
  // A peer that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any TLS context exists (the first log line already connects to
  // the configuration store): the TLS policy's version range and curves then
  // hold for every connection of the process, the Kafka client's included.
  // A missing or unreadable policy file means the defaults; a readable one
  // that cannot be applied stops the start, before any connection is tried.
  const tls::PolicyFile policyFile = tls::ReadPolicyFile("server");
  if (policyFile.readable) {
    if (errors::Err problem = tls::PolicyProblem(policyFile.policy)) {
      logging::SetCompName("vorn-aggregator");
      logging::ClogInit(logging::LogSettings{.OutputFile = nullptr, .Level = "info"});
      logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT, problem}.Errorf(
          "TLS policy file %s cannot be applied, exiting: %v", policyFile.path, problem);
      return 1;
    }
  }
  errors::Err tlsPolicyErr = tls::ApplyTLSPolicyToProcess();

  logging::SetCompName("vorn-aggregator");
  // The configuration store comes first: the log level follows its tree.
  std::shared_ptr<config_store::ConfigStore> config = config_store::NewConfigStore();
  service::LogSetup::FromEnvironment(std::getenv)
      .Apply(config->Configured(), config_store::LogLevelSource(config));
  const logging::LogFields initLog{logging::mod::AGGREGATOR, logging::op::INIT};
  if (tlsPolicyErr) {
    logging::LogFields{logging::mod::AGGREGATOR, logging::op::INIT, tlsPolicyErr}.Errorf(
        "Unable to apply the TLS policy to the process: %v", tlsPolicyErr);
    // The Kafka client takes the version range only from the process: the
    // policy the file asks for would not hold for it.
    if (policyFile.readable) return 1;
  }
  if (tls::AdmitsLegacyVersions(policyFile.policy)) {
    initLog.WarnAlwaysf("TLS policy file %s admits TLS versions below TLS 1.2 (min_version=%s)",
                        policyFile.path,
                        std::string(tls::VersionName(policyFile.policy.minVersion)));
  }

  const service::Settings settings = service::Settings::FromEnvironment(std::getenv);
  const service::Trimmer trimmer;
  const int status = service::Service::FromSettings(settings, std::move(config))->Run();
  // The service has stopped in its order and let go of its parts. Threads
  // left to end by themselves (a broker call given up at a stop, which owns
  // its librdkafka handle; the log-level follower) may still run: exit-time
  // destructors, OpenSSL's own clean-up among them, would pull their state
  // from under them and crash a process that stopped cleanly.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
