# Install rules: the shared library, its public headers, a CMake package
# config (find_package(kelvaris)) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS kelvaris EXPORT kelvarisTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Key and signature files for C++ programs: libkelvaris-files beside the
# library, <kelvaris/files.hpp>, the CMake target kelvaris::files and the
# pkg-config file kelvaris-files.
install(TARGETS kelvaris_files EXPORT kelvarisTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The known-answer generator is a helper, not a command for the PATH.
install(TARGETS PQCgenKAT_sign RUNTIME DESTINATION ${KELVARIS_KAT_INSTALL_DIR})
install(FILES ${KELVARIS_PUBLIC_HEADERS} ${KELVARIS_FILES_PUBLIC_HEADERS}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvaris)

install(EXPORT kelvarisTargets NAMESPACE kelvaris::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvaris)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kelvarisConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kelvarisConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvaris)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kelvarisConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kelvarisConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kelvarisConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kelvaris)

# The pkg-config file. Its prefix is found relative to the .pc file, so the
# package works at whatever prefix `cmake --install --prefix` puts it. It is
# written at install time (write_pc.cmake), when the prefix is known: outside
# the folders searched by default its Libs add an rpath to the library.
file(RELATIVE_PATH KELVARIS_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" KELVARIS_PC_TO_PREFIX "${KELVARIS_PC_TO_PREFIX}")
set(KELVARIS_SYSTEM_LIB_DIRS /lib /usr/lib /lib64 /usr/lib64
  ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND KELVARIS_SYSTEM_LIB_DIRS /lib/${CMAKE_LIBRARY_ARCHITECTURE}
    /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
list(REMOVE_DUPLICATES KELVARIS_SYSTEM_LIB_DIRS)
configure_file(${CMAKE_CURRENT_LIST_DIR}/write_pc.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/write_pc.cmake @ONLY)
install(SCRIPT ${CMAKE_CURRENT_BINARY_DIR}/write_pc.cmake)
