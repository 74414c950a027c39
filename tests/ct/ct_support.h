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

#include "hash/haraka_context.h"

namespace kelvaris::ct {

inline void secret(const void* p, std::size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }

template <class T>
void secret(const T& object) {
  secret(&object, sizeof object);
}

// A backend the harness cannot run: the CPU as valgrind presents it lacks it
// (valgrind hides VAES and AVX-512, which it cannot execute).
inline void not_checked(haraka::backend b) {
  std::printf("not checked under valgrind: the %s backend (%s); the MemorySanitizer check "
              "(ct_msan) covers it\n",
              haraka::backend_name(b),
              haraka::backend_supported(b) ? "valgrind cannot run it"
                                           : "the CPU as valgrind presents it lacks it");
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
