# Haraka-based hashing: the bitsliced AES core, the permutations and the
# sponge, the hardware AES backends, the keyed scheme hashes and the
# tweakable hash. These, on the bitsliced core, belong to the portable core.
list(APPEND KELVARIS_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_keyed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka_portable_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hash_haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thash_haraka_robust.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/haraka.h
  ${CMAKE_CURRENT_LIST_DIR}/hash_haraka.h
  ${CMAKE_CURRENT_LIST_DIR}/thash.h)

# The hardware backends, each compiled for its instruction set and chosen at
# run time. KELVARIS_HARAKA=portable builds the bitsliced core alone.
if(KELVARIS_HARAKA STREQUAL "auto" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  set(KELVARIS_HW_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/haraka_aesni.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes512.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes512_keyed.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/haraka_aesni.cpp
    PROPERTIES COMPILE_OPTIONS "-maes;-msse4.1")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/haraka_vaes.cpp
    PROPERTIES COMPILE_OPTIONS "-maes;-msse4.1;-mavx2;-mvaes")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/haraka_vaes512.cpp
    ${CMAKE_CURRENT_LIST_DIR}/haraka_vaes512_keyed.cpp
    PROPERTIES COMPILE_OPTIONS "-maes;-msse4.1;-mavx2;-mvaes;-mavx512f")
  list(APPEND KELVARIS_SOURCES ${KELVARIS_HW_SOURCES})
  set(KELVARIS_HAVE_HW ON)
  # The portable batches' build on 32-byte words, used where the CPU has AVX2.
  list(APPEND KELVARIS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/haraka_portable_batch_avx2.cpp)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/haraka_portable_batch_avx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/haraka_portable_batch.cpp
    PROPERTIES COMPILE_DEFINITIONS KELVARIS_HAVE_AVX2_BATCH=1)
else()
  set(KELVARIS_HAVE_HW OFF)
endif()
