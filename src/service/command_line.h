// The command line of the aggregator binary. Without options it runs the
// service; the options ask it about itself and start nothing.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace service {

enum class Command {
  kRun,           // no option: the service
  kVersion,       // --version: version and commit
  kHelp,          // --help: options, settings and their defaults
  kListSettings,  // --list-settings: NAME=default of each packaged setting
  kCheckConfig,   // --check-config: checks the configuration, consumes nothing
  kUsageError,    // anything else: usage on stderr, exit status 2
};

struct CommandLine {
  Command command = Command::kRun;
  std::string unknown;  // with kUsageError: the argument not understood
};

CommandLine ParseCommandLine(std::span<const char* const> args);

// The version and commit of the build: "aggregator <version> (commit <commit>)".
std::string VersionLine();
std::string_view BuildVersion();
std::string_view BuildCommit();

void PrintUsage(std::FILE* out);
void PrintHelp(std::FILE* out);
void PrintSettingsList(std::FILE* out);

}  // namespace service
