# Haraka-based hashing: the bitsliced AES core, the permutations and the
# sponge, the keyed scheme hashes and the tweakable hash.
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hash_haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thash_haraka_robust.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/haraka.h
  ${CMAKE_CURRENT_LIST_DIR}/hash_haraka.h
  ${CMAKE_CURRENT_LIST_DIR}/thash.h)
