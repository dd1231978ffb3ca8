// Test support: the local stack's settings, as printed by `scripts/stack env`.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace testsupport {

// The variables `scripts/stack env` exports (ZK_URI, KAFKA_PLAIN_URI, ...).
// Empty when the stack is not up.
const std::map<std::string, std::string>& StackEnv();

// One variable of StackEnv, or "" when absent.
std::string Stack(const std::string& name);

// True when the stack answers (its env has the broker and store addresses).
bool StackUp();

// The repository's top folder (AGG_SOURCE_DIR, set by the test registration).
std::string SourceDir();

// One server of the stack frozen with SIGSTOP (`scripts/stack pause NAME`)
// for the object's lifetime, or until Thaw: a ZooKeeper frozen so answers
// nobody, as an ensemble that lost its quorum.
class FrozenServer {
 public:
  explicit FrozenServer(std::string name);
  ~FrozenServer();
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;
  bool Frozen() const { return frozen_; }
  void Thaw();

 private:
  std::string name_;
  bool frozen_;
};

// Runs scripts/stack with the given arguments, its output on standard
// error; its exit status (-1 when it did not exit).
int RunStack(const std::string& args);

// A name unique to this test process, for topics, indices and groups.
std::string UniqueName(const std::string& prefix);

}  // namespace testsupport
