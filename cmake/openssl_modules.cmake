# Says at configure time where the provider module will be installed and
# whether that is the module folder of the OpenSSL found (its MODULESDIR,
# from `openssl version -m`, or libcrypto's pkg-config file): there the
# openssl command and every program finds it with no settings; anywhere
# else OPENSSL_MODULES, -provider-path or a configuration file must name the
# folder. Sets KELVARIS_PROVIDER_MODULE_FULL_DIR.
if(IS_ABSOLUTE "${KELVARIS_PROVIDER_MODULE_DIR}")
  set(KELVARIS_PROVIDER_MODULE_FULL_DIR "${KELVARIS_PROVIDER_MODULE_DIR}")
else()
  set(KELVARIS_PROVIDER_MODULE_FULL_DIR "${CMAKE_INSTALL_PREFIX}/${KELVARIS_PROVIDER_MODULE_DIR}")
endif()
cmake_path(NORMAL_PATH KELVARIS_PROVIDER_MODULE_FULL_DIR)

set(KELVARIS_OPENSSL_MODULESDIR "")
find_program(KELVARIS_OPENSSL_COMMAND openssl)
if(KELVARIS_OPENSSL_COMMAND)
  execute_process(COMMAND ${KELVARIS_OPENSSL_COMMAND} version -m
    OUTPUT_VARIABLE _kelvaris_modulesdir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_kelvaris_modulesdir MATCHES "^MODULESDIR: \"(.*)\"$")
    set(KELVARIS_OPENSSL_MODULESDIR "${CMAKE_MATCH_1}")
  endif()
endif()
if(NOT KELVARIS_OPENSSL_MODULESDIR)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(KELVARIS_OPENSSL_MODULESDIR libcrypto modulesdir)
  endif()
endif()

if(NOT KELVARIS_OPENSSL_MODULESDIR)
  message(STATUS "Provider module: ${KELVARIS_PROVIDER_MODULE_FULL_DIR}/kelvaris.so "
    "(OpenSSL's own module folder is not known here)")
else()
  cmake_path(NORMAL_PATH KELVARIS_OPENSSL_MODULESDIR)
  cmake_path(COMPARE "${KELVARIS_OPENSSL_MODULESDIR}" EQUAL "${KELVARIS_PROVIDER_MODULE_FULL_DIR}"
    _kelvaris_same)
  if(_kelvaris_same)
    message(STATUS "Provider module: ${KELVARIS_PROVIDER_MODULE_FULL_DIR}/kelvaris.so, "
      "OpenSSL's own module folder: found with no settings")
  else()
    message(STATUS "Provider module: ${KELVARIS_PROVIDER_MODULE_FULL_DIR}/kelvaris.so; "
      "OpenSSL's own module folder is ${KELVARIS_OPENSSL_MODULESDIR}, so OpenSSL finds it "
      "with OPENSSL_MODULES=${KELVARIS_PROVIDER_MODULE_FULL_DIR} or -provider-path")
  endif()
endif()
