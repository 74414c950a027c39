# Packages with CPack: `cpack -G DEB` in a build folder makes one .deb of
# everything `cmake --install` installs: the libraries (libkelvaris,
# libkelvaris-files) with their headers, CMake package and pkg-config files,
# the tool kelvaris with its manual page kelvaris(1), the OpenSSL
# provider module, and the known-answer generator in <libexecdir>/kelvaris.
#
# The package installs under the prefix the build was configured for; for a
# package of the system, configure with -DCMAKE_INSTALL_PREFIX=/usr, which
# also gives <libdir> = lib/<multiarch> and so puts the provider module into
# OpenSSL's own module folder. Its dependencies are found by dpkg-shlibdeps
# (Debian package dpkg-dev) from the libraries the programs load.
set(CPACK_PACKAGE_NAME kelvaris)
set(CPACK_PACKAGE_VENDOR "KELVARIS")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "stateless hash-based signatures: library, C++ key files, command-line tool, OpenSSL provider")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed with DESTDIR, so that install-time code (the pkg-config files)
# sees the real prefix.
set(CPACK_SET_DESTDIR ON)
set(KELVARIS_PACKAGE_MAINTAINER "KELVARIS maintainers <maintainers@kelvaris.invalid>" CACHE STRING
  "The Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVARIS_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "KELVARIS is a stateless hash-based signature scheme: libkelvaris (C and C++
interfaces), libkelvaris-files (PEM, DER and PKCS#8 key files for C++), the
kelvaris command (keys, signing, verification) and an OpenSSL 3 provider.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)
