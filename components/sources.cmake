# Hash-based signature components: addresses, encodings, trees, WOTS+, FORS.
# All of them belong to the portable core (see CMakeLists.txt).
list(APPEND KELVARIS_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utils.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fors.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/address.h
  ${CMAKE_CURRENT_LIST_DIR}/utils.h
  ${CMAKE_CURRENT_LIST_DIR}/wots.h
  ${CMAKE_CURRENT_LIST_DIR}/fors.h)
