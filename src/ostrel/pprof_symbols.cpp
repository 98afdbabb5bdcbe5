/*
 * Turns a program counter into a demangled function name. dladdr, which sees only the loaded
 * objects' dynamic symbols, is tried first. If it gives no name, a table built once from the
 * executable's own .symtab is used instead. That table is read from /proc/self/exe, keyed by
 * link-time address plus the load bias, and searched for the nearest start at or below the pc.
 * Either name goes through __cxa_demangle, and text that does not demangle is kept as it is.
 */
#include "ostrel/pprof_symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "hxutil/fs/fs.h"

namespace ostrel {

namespace {

// The executable's own function symbols (from its .symtab, which the
// dynamic loader does not know), keyed by run-time start address.
class ExecutableSymbols {
 public:
  static const ExecutableSymbols& get() {
    // Built on first use; a function-local static is initialised once even when threads race. The
    // table is never deleted, so it stays usable during static destruction.
    static ExecutableSymbols* table = new ExecutableSymbols();
    return *table;
  }
  // The name of the function that holds `pc`, "" when none.
  std::string lookup(uintptr_t pc) const {
    // upper_bound finds the first start above pc, so the entry before it has the last start at or
    // below pc. Example: starts 0x1000 (size 0x20) and 0x1100. pc 0x1010 gives the first name,
    // while pc 0x1050 lies past 0x1020 and gives "". A size of 0 counts as 1, so only the exact
    // start matches.
    auto it = byStart_.upper_bound(pc);
    if (it == byStart_.begin()) return "";
    --it;
    if (pc >= it->first + std::max<uint64_t>(it->second.size, 1)) return "";
    return it->second.name;
  }

 private:
  struct Sym {
    uint64_t size;
    std::string name;
  };

  ExecutableSymbols() {
    uintptr_t bias = 0;
    // The callback returns 1, which stops iteration after the first object. That object's
    // dlpi_addr is the executable's load bias, non-zero for a position-independent executable.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          return 1;  // the first object is the executable
        },
        &bias);
    auto [image, err] = hxutil::fs().readFile("/proc/self/exe");
    // An unreadable file, or one shorter than an ELF header, leaves the table empty, so every
    // lookup gives "".
    if (err || image.size() < sizeof(Elf64_Ehdr)) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
    // The section header table must lie inside the image; e_shnum is widened to 64 bits before the
    // multiply.
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr) > image.size()) {
      return;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), image.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const auto& sh : sections) {
      // sh_link names the symbol table's string table; an index out of range skips that table.
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
      const Elf64_Shdr& strtab = sections[sh.sh_link];
      if (sh.sh_offset + sh.sh_size > image.size() || strtab.sh_offset + strtab.sh_size > image.size()) continue;
      size_t count = sh.sh_size / sizeof(Elf64_Sym);
      for (size_t i = 0; i < count; ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, image.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
        // Only function symbols with a non-zero address and an in-range name offset are kept.
        // strnlen stops at the end of the string table even when a name is not terminated.
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strtab.sh_size) continue;
        const char* name = image.data() + strtab.sh_offset + sym.st_name;
        size_t len = strnlen(name, strtab.sh_size - sym.st_name);
        // A repeated start address keeps the symbol read last.
        byStart_[bias + sym.st_value] = Sym{sym.st_size, std::string(name, len)};
      }
    }
  }

  std::map<uintptr_t, Sym> byStart_;
};

std::string demangle(const char* mangled) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A non-zero status means the text did not demangle, e.g. a plain C name such as "main", so the
  // input is returned unchanged.
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

}  // namespace

std::string symbolName(uintptr_t pc) {
  Dl_info info{};
  // dladdr returns non-zero when pc lies in a loaded object, but dli_sname can still be null when
  // no dynamic symbol covers it; both cases fall through to the executable's table.
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    return demangle(info.dli_sname);
  }
  std::string name = ExecutableSymbols::get().lookup(pc);
  // An empty result stays "" without a call to the demangler.
  return name.empty() ? name : demangle(name.c_str());
}

}  // namespace ostrel
