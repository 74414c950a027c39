# The signature interface, in C and in C++. Key pairs from a seed, signing
# with the caller's random bytes and verification (sign.cpp) belong to the
# portable core; the calls that draw from the generator, the parallel signer
# and the C++ interface do not.
list(APPEND KELVARIS_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/backend_info.cpp)
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sign_drbg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign_parallel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify_batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kelvaris.cpp)
# The worker pool: the only source that starts threads. A front door that
# does not need several cores (the Python module, whose callers have threads
# of their own) links the library's objects without it and with
# KELVARIS_SERIAL_POOL_SOURCES instead, the same interface running all work
# on the calling thread.
set(KELVARIS_POOL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/parallel_pool.cpp)
set(KELVARIS_SERIAL_POOL_SOURCES ${CMAKE_CURRENT_LIST_DIR}/parallel_pool_serial.cpp)
list(APPEND KELVARIS_SOURCES ${KELVARIS_POOL_SOURCES})
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/api.h
  ${CMAKE_CURRENT_LIST_DIR}/kelvaris.hpp)
