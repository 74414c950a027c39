# Sources of the provider's implementation (everything but the module's
# entry point), listed once for the provider's targets and for the
# instrumented build of the fuzz targets.
set(KELVARIS_PROVIDER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/provider.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keymgmt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/signature.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selftest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asn1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec.cpp)
