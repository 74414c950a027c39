# Haraka-based hashing: the bitsliced AES core, the permutations and the
# sponge, the backend table, the keyed scheme hashes and the tweakable hash.
# These, on the bitsliced core, belong to the portable core.
list(APPEND KELVARIS_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_keyed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_portable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_portable_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hash_haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thash_haraka_robust.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/haraka.h
  ${CMAKE_CURRENT_LIST_DIR}/hash_haraka.h
  ${CMAKE_CURRENT_LIST_DIR}/thash.h)

# The hardware backends, each compiled for its instruction set by its own
# source (haraka_target.h) and chosen at run time by the CPU detector
# (haraka_backend.cpp). Each source holds code only for its processor (the
# x86-64 ones, the arm64 one), so every build lists them all.
# KELVARIS_HARAKA=portable builds the bitsliced core alone.
if(KELVARIS_HARAKA STREQUAL "auto")
  list(APPEND KELVARIS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/haraka_aesni.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes512.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes512_keyed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_portable_batch_avx2.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_armv8aes.cpp)
  set(KELVARIS_HAVE_HW ON)
else()
  set(KELVARIS_HAVE_HW OFF)
endif()
