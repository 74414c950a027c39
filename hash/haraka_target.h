// The instruction sets a backend's source is compiled for, named in that
// source: KELVARIS_TARGET_BEGIN("aes,sse4.1") before the backend's code and
// KELVARIS_TARGET_END at the end of the file give every function defined
// after BEGIN those instructions, whatever the flags of the build. Internal
// to the library.
//
// A source puts the standard library's headers and the intrinsics headers
// before KELVARIS_TARGET_BEGIN, so that no inline function of the standard
// library is compiled for the backend's instructions and then picked by the
// linker for another file; nothing between BEGIN and END may run before the
// CPU detector (haraka_backend.cpp) has found the instructions.
#pragma once

#define KELVARIS_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define KELVARIS_TARGET_BEGIN(features) \
    KELVARIS_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define KELVARIS_TARGET_END KELVARIS_PRAGMA(clang attribute pop)
#else
// GCC instantiates templates at the end of the file, with the options in
// force there, so the options stay to the end of the file (END is empty).
// It also warns (-Wpsabi) about lambdas that return a vector as though they
// were compiled for the baseline; no call outside the file can see them.
#define KELVARIS_TARGET_BEGIN(features)                                     \
    KELVARIS_PRAGMA(GCC target(features))                                   \
    KELVARIS_PRAGMA(GCC diagnostic ignored "-Wpsabi")
#define KELVARIS_TARGET_END
#endif

// Which hardware backends this build has: the x86-64 ones (AES-NI, VAES,
// 512-bit VAES, and the portable batches on AVX2), or the arm64 one (the
// ARMv8 Cryptography Extensions). A build without hardware backends
// (KELVARIS_HAVE_HW 0: the portable-only build, WebAssembly) has neither.
#if defined(KELVARIS_HAVE_HW) && KELVARIS_HAVE_HW && (defined(__x86_64__) || defined(_M_X64))
#define KELVARIS_X86_BACKENDS 1
#else
#define KELVARIS_X86_BACKENDS 0
#endif
#if defined(KELVARIS_HAVE_HW) && KELVARIS_HAVE_HW && defined(__aarch64__)
#define KELVARIS_ARM64_BACKENDS 1
#else
#define KELVARIS_ARM64_BACKENDS 0
#endif
