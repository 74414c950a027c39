# The signature interface, in C and in C++.
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sign_parallel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parallel_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kelvaris.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/api.h
  ${CMAKE_CURRENT_LIST_DIR}/kelvaris.hpp)
