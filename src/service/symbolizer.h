// Names of the functions at code addresses of this process, read from the
// symbol tables of the executable and of the shared objects it has loaded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace service {

// Takes a snapshot of the loaded objects at construction and reads an
// object's symbol table the first time one of its addresses is asked for.
// Not thread-safe: build one per request.
class Symbolizer {
 public:
  Symbolizer();

  // The demangled name of the function containing addr, if known.
  std::optional<std::string> Lookup(std::uintptr_t addr);

 private:
  struct Symbol {
    std::uintptr_t start;
    std::uintptr_t size;
    std::string name;  // as stored (mangled)
  };
  struct Object {
    std::string path;
    std::uintptr_t bias;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> segments;  // [begin, end)
    bool loaded = false;
    std::vector<Symbol> symbols;  // sorted by start
  };

  void Load(Object& object);

  std::vector<Object> objects_;
};

// The demangled form of a symbol name, or the name itself.
std::string Demangle(const std::string& name);

}  // namespace service
