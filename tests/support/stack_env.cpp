#include "stack_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace testsupport {

namespace {
bool StackCommand(const std::string& args) {
  const std::string cmd = "'" + SourceDir() + "/scripts/stack' " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}
}  // namespace

int RunStack(const std::string& args) {
  const std::string cmd = "'" + SourceDir() + "/scripts/stack' " + args + " >&2";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

FrozenServer::FrozenServer(std::string name)
    : name_(std::move(name)), frozen_(StackCommand("pause " + name_)) {}

FrozenServer::~FrozenServer() { Thaw(); }

void FrozenServer::Thaw() {
  if (frozen_) StackCommand("resume " + name_);
  frozen_ = false;
}

std::string SourceDir() {
  const char* dir = std::getenv("AGG_SOURCE_DIR");
  return dir ? dir : ".";
}

const std::map<std::string, std::string>& StackEnv() {
  static const std::map<std::string, std::string> env = [] {
    std::map<std::string, std::string> out;
    std::string cmd = "'" + SourceDir() + "/scripts/stack' env 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::string text;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
    ::pclose(p);
    // Lines: export NAME=VALUE, VALUE possibly single- or double-quoted.
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.rfind("export ", 0) == 0) line = line.substr(7);
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
          value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      out[key] = value;
    }
    return out;
  }();
  return env;
}

std::string Stack(const std::string& name) {
  const auto& env = StackEnv();
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

bool StackUp() { return !Stack("KAFKA_PLAIN_URI").empty() && !Stack("OS_PLAIN_URI").empty(); }

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return prefix + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count() %
                        100000000) +
         "-" + std::to_string(counter++);
}

}  // namespace testsupport
