# The random byte generator, the seed expander and the driver's stream helpers.
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kat.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/rng.h
  ${CMAKE_CURRENT_LIST_DIR}/kat.h)
