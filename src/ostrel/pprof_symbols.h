// Names of functions by program counter for the profiling pages.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// The demangled name of the function that holds `pc`, from the dynamic
// symbols or else the executable's own symbol table; "" when none.
std::string symbolName(uintptr_t pc);

}  // namespace ostrel
