# The known-answer-test driver. Its two passes live in a small object library
# so the tests can run them on hand-made request files.
add_library(kelvaris_driver OBJECT ${CMAKE_CURRENT_LIST_DIR}/driver.cpp)
target_link_libraries(kelvaris_driver PUBLIC kelvaris_objects PRIVATE kelvaris_warnings)

add_executable(PQCgenKAT_sign ${CMAKE_CURRENT_LIST_DIR}/PQCgenKAT_sign.cpp
  $<TARGET_OBJECTS:kelvaris_driver>)
target_link_libraries(PQCgenKAT_sign PRIVATE kelvaris kelvaris_warnings)
target_include_directories(PQCgenKAT_sign PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# Installed as a helper program, off the PATH: <libexecdir>/kelvaris/, from
# where it finds the library in <libdir>.
set(KELVARIS_KAT_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/kelvaris)
file(RELATIVE_PATH _kelvaris_libexec_to_lib
  ${CMAKE_INSTALL_FULL_LIBEXECDIR}/kelvaris ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(PQCgenKAT_sign PROPERTIES
  INSTALL_RPATH "$ORIGIN/${_kelvaris_libexec_to_lib}")

# `cmake --build build --target kat` writes the request and response files
# into build/kat/.
set(KELVARIS_KAT_DIR ${CMAKE_BINARY_DIR}/kat)
add_custom_target(kat
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KELVARIS_KAT_DIR}
  COMMAND ${CMAKE_COMMAND} -E chdir ${KELVARIS_KAT_DIR} $<TARGET_FILE:PQCgenKAT_sign>
  DEPENDS PQCgenKAT_sign
  COMMENT "Writing ${KELVARIS_KAT_DIR}/PQCsignKAT_64.req and .rsp"
  VERBATIM)
