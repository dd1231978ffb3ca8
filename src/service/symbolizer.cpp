#include "service/symbolizer.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace service {
namespace {

bool ReadAt(int fd, void* buf, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = pread(fd, p, n, at);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

int CollectObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::vector<std::pair<std::string, dl_phdr_info>>*>(data);
  out->emplace_back(info->dlpi_name ? info->dlpi_name : "", *info);
  return 0;
}

}  // namespace

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

Symbolizer::Symbolizer() {
  std::vector<std::pair<std::string, dl_phdr_info>> found;
  dl_iterate_phdr(CollectObject, &found);
  bool first = true;
  for (auto& [name, info] : found) {
    Object object;
    // The first entry is the executable itself, reported without a name.
    object.path = name.empty() && first ? "/proc/self/exe" : name;
    first = false;
    object.bias = info.dlpi_addr;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
      const auto& ph = info.dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) continue;
      std::uintptr_t begin = info.dlpi_addr + ph.p_vaddr;
      object.segments.emplace_back(begin, begin + ph.p_memsz);
    }
    if (!object.path.empty()) objects_.push_back(std::move(object));
  }
}

void Symbolizer::Load(Object& object) {
  object.loaded = true;
  int fd = open(object.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  Elf64_Ehdr eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shnum == 0) {
    return;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr),
              static_cast<off_t>(eh.e_shoff))) {
    return;
  }
  // The full table when the object has one, the dynamic one otherwise.
  const Elf64_Shdr* table = nullptr;
  for (auto& s : sections) {
    if (s.sh_type == SHT_SYMTAB) table = &s;
  }
  if (table == nullptr) {
    for (auto& s : sections) {
      if (s.sh_type == SHT_DYNSYM) table = &s;
    }
  }
  if (table == nullptr || table->sh_link >= sections.size() ||
      table->sh_entsize != sizeof(Elf64_Sym)) {
    return;
  }
  const Elf64_Shdr& strSection = sections[table->sh_link];
  std::vector<Elf64_Sym> syms(table->sh_size / sizeof(Elf64_Sym));
  std::string strings(strSection.sh_size, '\0');
  if (!ReadAt(fd, syms.data(), syms.size() * sizeof(Elf64_Sym),
              static_cast<off_t>(table->sh_offset)) ||
      !ReadAt(fd, strings.data(), strings.size(), static_cast<off_t>(strSection.sh_offset))) {
    return;
  }
  for (const auto& sym : syms) {
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF ||
        sym.st_value == 0 || sym.st_name >= strings.size()) {
      continue;
    }
    object.symbols.push_back(
        {object.bias + sym.st_value, sym.st_size, std::string(strings.c_str() + sym.st_name)});
  }
  std::sort(object.symbols.begin(), object.symbols.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
}

std::optional<std::string> Symbolizer::Lookup(std::uintptr_t addr) {
  for (auto& object : objects_) {
    bool inside = std::any_of(object.segments.begin(), object.segments.end(), [&](const auto& seg) {
      return addr >= seg.first && addr < seg.second;
    });
    if (!inside) continue;
    if (!object.loaded) Load(object);
    auto it = std::upper_bound(object.symbols.begin(), object.symbols.end(), addr,
                               [](std::uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it != object.symbols.begin()) {
      const Symbol& s = *std::prev(it);
      if (s.size == 0 || addr < s.start + s.size) return Demangle(s.name);
    }
    break;
  }
  // Objects without a readable file (the vDSO) still have dynamic symbols.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
    return Demangle(info.dli_sname);
  }
  return std::nullopt;
}

}  // namespace service
