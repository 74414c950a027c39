# The known-answer driver's stream helpers, which the library exports.
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/kat.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/kat.h)
