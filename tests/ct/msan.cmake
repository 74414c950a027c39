# Constant-time check under MemorySanitizer, on every Haraka backend the CPU
# has (valgrind, which the other checks of tests/ct run under, cannot run
# VAES or AVX-512 code). A build of its own: configure with clang and
# -DKELVARIS_MSAN=ON, and the project is this alone.
#
# MemorySanitizer needs every instruction that touches the marked bytes
# instrumented, so only the signing core is built here (the hash and
# component layers, sign.cpp, sign_drbg.cpp and sign_parallel.cpp), with the driver
# ct_msan.cpp: no OpenSSL (the driver has its own randombytes), no oneTBB
# (ct_msan_pool.cpp runs the parallel signer on plain threads), no
# GoogleTest. hash/ct_msan.h gives MemorySanitizer the rules it lacks for the
# AES and ternary-logic instructions.
#
# Tests, one per backend (a backend the CPU lacks is reported as skipped):
#   ct_msan_BACKEND                     the check; passes with no report,
#                                       every secret-derived output marked,
#                                       and every check's hashes computed by
#                                       BACKEND's code (its log names the
#                                       backend that served each check)
#   ct_msan_canary_secret_branch        planted leaks: each passes only when
#   ct_msan_canary_secret_index         MemorySanitizer reports it, proving
#   ct_msan_canary_hash_branch_BACKEND  that marks reach the code checked
#   ct_msan_canary_wrong_backend_BACKEND  another backend planted behind the
#                                       check: passes only when the check
#                                       names the backend that served and fails
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KELVARIS_MSAN needs clang (-DCMAKE_CXX_COMPILER=clang++-14)")
endif()
enable_testing()

# The layers list their portable core and their other sources apart; both
# of the hash and component layers are checked here.
set(KELVARIS_CORE_SOURCES)
set(KELVARIS_SOURCES)
include(${PROJECT_SOURCE_DIR}/hash/sources.cmake)
include(${PROJECT_SOURCE_DIR}/components/sources.cmake)
list(PREPEND KELVARIS_SOURCES ${KELVARIS_CORE_SOURCES})
list(APPEND KELVARIS_SOURCES
  ${PROJECT_SOURCE_DIR}/sign/sign.cpp ${PROJECT_SOURCE_DIR}/sign/sign_drbg.cpp
  ${PROJECT_SOURCE_DIR}/sign/sign_parallel.cpp)

# Optimised (a rule of MemorySanitizer's follows the constant shuffles the
# optimiser makes of permutes, not the permute instructions), with memory
# addresses checked for marks as well as branches (the default, stated).
set(msan_flags -fsanitize=memory -fno-omit-frame-pointer -O2 -g
  -mllvm -msan-check-access-address=1)
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-sanitize-memory-param-retval KELVARIS_HAS_MSAN_PARAM_RETVAL)
if(KELVARIS_HAS_MSAN_PARAM_RETVAL)
  # Newer clang checks every argument and result eagerly; marked values are
  # passed around on purpose here.
  list(APPEND msan_flags -fno-sanitize-memory-param-retval)
endif()

add_executable(ct_msan ${KELVARIS_SOURCES}
  ${CMAKE_CURRENT_LIST_DIR}/ct_msan.cpp ${CMAKE_CURRENT_LIST_DIR}/ct_msan_pool.cpp)
target_include_directories(ct_msan PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(ct_msan PRIVATE KELVARIS_BUILDING
  KELVARIS_HAVE_HW=$<BOOL:${KELVARIS_HAVE_HW}> KELVARIS_CT_ANNOTATIONS=0)
target_compile_options(ct_msan PRIVATE ${msan_flags} -Wall -Wextra -Werror)
target_link_options(ct_msan PRIVATE -fsanitize=memory)
target_link_libraries(ct_msan PRIVATE pthread)

set(report "WARNING: MemorySanitizer: use-of-uninitialized-value")
function(kelvaris_msan_canary name kind backend)
  add_test(NAME ${name} COMMAND ct_msan ${backend} --canary ${kind})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 3
    PASS_REGULAR_EXPRESSION "canary ${kind}: planted\n(.*\n)?.*${report}"
    FAIL_REGULAR_EXPRESSION "canary ${kind}: not reported")
endfunction()

foreach(backend portable aesni vaes vaes512)
  add_test(NAME ct_msan_${backend} COMMAND ct_msan ${backend})
  set_tests_properties(ct_msan_${backend} PROPERTIES SKIP_RETURN_CODE 3)
  kelvaris_msan_canary(ct_msan_canary_hash_branch_${backend} hash-branch ${backend})
  # Another backend serving the hashes, as a dispatch that ignored the
  # choice would: the check names the backend that served and fails.
  add_test(NAME ct_msan_canary_wrong_backend_${backend}
    COMMAND ct_msan ${backend} --canary wrong-backend)
  set_tests_properties(ct_msan_canary_wrong_backend_${backend} PROPERTIES SKIP_RETURN_CODE 3
    PASS_REGULAR_EXPRESSION "msan ${backend}: FAILED: crypto_sign_seed_keypair: not served by ${backend} but by"
    FAIL_REGULAR_EXPRESSION "canary wrong-backend: not reported")
endforeach()
kelvaris_msan_canary(ct_msan_canary_secret_branch secret-branch portable)
kelvaris_msan_canary(ct_msan_canary_secret_index secret-index portable)
