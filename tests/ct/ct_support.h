// Helpers for the constant-time harnesses run under valgrind memcheck.
//
// secret() marks bytes undefined: from then on memcheck reports any branch
// or memory address computed from them (and from anything derived from
// them). Outside valgrind the client requests do nothing.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace kelvaris::ct {

inline void secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

template <class T>
void secret(const T& object) {
  secret(&object, sizeof object);
}

inline bool canary_requested(int argc, char** argv) {
  return argc > 1 && std::strcmp(argv[1], "--canary") == 0;
}

// A deliberate leak: a branch on a secret byte. The canary run must be
// reported by memcheck, showing that the marking is in force.
inline void plant_canary(const unsigned char* secret_byte) {
  if (*secret_byte & 1) std::puts("canary: odd");
  else std::puts("canary: even");
}

}  // namespace kelvaris::ct
