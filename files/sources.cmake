# Sources of the key and signature file layer, listed once for its targets
# and for the instrumented build of the fuzz target.
set(KELVARIS_FILES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/openssl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signatures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_signatures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyring.cpp)
set(KELVARIS_FILES_PUBLIC_HEADERS ${CMAKE_CURRENT_LIST_DIR}/files.hpp
  ${CMAKE_CURRENT_LIST_DIR}/keyring.hpp)
# The exported set of libkelvaris-files.so.
set(KELVARIS_FILES_EXPORT_MAP ${CMAKE_CURRENT_LIST_DIR}/../cmake/kelvaris-files.map)
