/*
 * Turns the argument list into one command and prints the texts for the options that only inform.
 * Parsing prints nothing: an argument it does not know comes back as a value for the caller to act
 * on. The printers write to the stream they are given, and both settings listings walk
 * SettingTable(), so a setting added there shows up without a change here.
 */
#include "service/command_line.h"

#include "service/settings.h"

#ifndef AGG_VERSION
// A build that does not define these still compiles; the version line then reads "aggregator
// unknown (commit unknown)".
#define AGG_VERSION "unknown"
#endif
#ifndef AGG_GIT_COMMIT
#define AGG_GIT_COMMIT "unknown"
#endif

namespace service {

CommandLine ParseCommandLine(std::span<const char* const> args) {
  CommandLine out;
  // args[0] is the program; one option at most.
  if (args.size() <= 1) return out;
  const std::string_view arg = args[1];
  // The count is tested before the first option is looked at, so "--version --help" is a usage
  // error that names --help.
  if (args.size() > 2) {
    out.command = Command::kUsageError;
    out.unknown = args[2];
    return out;
  }
  if (arg == "--version") {
    out.command = Command::kVersion;
  } else if (arg == "--help" || arg == "-h") {
    out.command = Command::kHelp;
  } else if (arg == "--list-settings") {
    out.command = Command::kListSettings;
  } else if (arg == "--check-config") {
    out.command = Command::kCheckConfig;
  } else {
    // An empty argument lands here too, so unknown can be empty although the command is
    // kUsageError.
    out.command = Command::kUsageError;
    out.unknown = arg;
  }
  return out;
}

std::string_view BuildVersion() { return AGG_VERSION; }
std::string_view BuildCommit() { return AGG_GIT_COMMIT; }

std::string VersionLine() {
  return "aggregator " + std::string(BuildVersion()) + " (commit " + std::string(BuildCommit()) +
         ")";
}

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: aggregator [--version | --help | --list-settings | --check-config]\n"
      "  (no option)      run the service\n"
      "  --version        print the version and commit, start nothing\n"
      "  --help           print this text and the settings with their defaults\n"
      "  --list-settings  print NAME=default for each setting of the packaged settings file\n"
      "  --check-config   check settings, configuration tree, certificates, TLS policy and\n"
      "                   listen addresses; consume nothing; exit status 1 on any error\n",
      out);
}

void PrintHelp(std::FILE* out) {
  std::fprintf(out, "%s\n\n", VersionLine().c_str());
  PrintUsage(out);
  std::fputs("\nsettings (environment; an unset or empty variable keeps the default):\n", out);
  for (const SettingInfo& s : SettingTable()) {
    // The fields are passed by length because a string_view need not end in NUL; the precision of
    // %.*s must be an int.
    std::fprintf(out, "  %.*s=%.*s\n      %.*s\n", static_cast<int>(s.name.size()), s.name.data(),
                 static_cast<int>(s.defaultValue.size()), s.defaultValue.data(),
                 static_cast<int>(s.meaning.size()), s.meaning.data());
  }
}

void PrintSettingsList(std::FILE* out) {
  for (const SettingInfo& s : SettingTable()) {
    if (!s.packaged) continue;
    std::fprintf(out, "%.*s=%.*s\n", static_cast<int>(s.name.size()), s.name.data(),
                 static_cast<int>(s.defaultValue.size()), s.defaultValue.data());
  }
}

}  // namespace service
