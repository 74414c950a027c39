# The JavaScript package's tests, run on the package folder of this build
# (KELVARIS_JS_PACKAGE_DIR) against the C library of this build:
#   js_engines    known answers of the C library through every engine, byte
#                 for byte (node --test)
#   js_signature_files  signature files of `kelvaris sign` verified and
#                 refused through every engine, as the library decides
#   js_inputs     tables of wrong arguments, engine choice and fallback
#   js_async      the asynchronous forms; the event loop runs while the
#                 native engine signs
#   js_types      the TypeScript declarations, with tsc --noEmit
#   js_browser    headless Chromium verifies signatures and signature files
#                 of the C library on a page served from 127.0.0.1
#                 (screenshot in js/artefacts)
#   js_pack       npm pack, an offline install into a fresh folder, a smoke
#                 test there
# A test whose tool is missing (tsc, chromium, npm) exits 77: skipped, with
# the reason printed.

add_executable(kelvaris_js_reference ${CMAKE_CURRENT_SOURCE_DIR}/tests/reference.c)
target_link_libraries(kelvaris_js_reference PRIVATE kelvaris kelvaris_warnings)
set_target_properties(kelvaris_js_reference PROPERTIES LINKER_LANGUAGE CXX)

# The key-file layer's own signer and verifier (file_signatures.cpp): its
# verdicts are what the package's must match; its signature files are
# verified beside those of `kelvaris sign`.
add_executable(kelvaris_js_file_signatures ${CMAKE_CURRENT_SOURCE_DIR}/tests/file_signatures.cpp)
target_link_libraries(kelvaris_js_file_signatures PRIVATE kelvaris::files kelvaris_warnings)

if(NOT KELVARIS_NODE)
  message(WARNING "node is not installed (Debian package nodejs): the JavaScript tests are not run")
  return()
endif()

set(KELVARIS_JS_ARTEFACTS ${CMAKE_CURRENT_BINARY_DIR}/artefacts)
set(_kelvaris_js_env
  "KELVARIS_JS_PACKAGE=${KELVARIS_JS_PACKAGE_DIR}"
  "KELVARIS_JS_REFERENCE=$<TARGET_FILE:kelvaris_js_reference>"
  "KELVARIS_JS_NATIVE=$<BOOL:${_kelvaris_js_native}>"
  "KELVARIS_JS_CLI=$<TARGET_FILE:kelvaris_cli>"
  # The tests' signature files come from KELVARIS_JS_CLI (`kelvaris sign`);
  # this one signs with the key-file layer directly, with the same command line.
  "KELVARIS_JS_FILE_SIGNER=$<TARGET_FILE:kelvaris_js_file_signatures>"
  # The library's verdict on a signature file, to compare with the package's.
  "KELVARIS_JS_FILE_REFERENCE=$<TARGET_FILE:kelvaris_js_file_signatures>"
  "KELVARIS_JS_ARTEFACTS=${KELVARIS_JS_ARTEFACTS}")

foreach(name IN ITEMS engines signature_files inputs async)
  add_test(NAME js_${name}
    COMMAND ${KELVARIS_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/tests/${name}.test.mjs)
  set_tests_properties(js_${name} PROPERTIES ENVIRONMENT "${_kelvaris_js_env}" TIMEOUT 300)
endforeach()

add_test(NAME js_types
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/types_test.sh ${KELVARIS_JS_PACKAGE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/types)
set_tests_properties(js_types PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)

add_test(NAME js_browser
  COMMAND ${KELVARIS_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/browser/run.mjs)
set_tests_properties(js_browser PROPERTIES ENVIRONMENT "${_kelvaris_js_env}"
  SKIP_RETURN_CODE 77 TIMEOUT 180)

add_test(NAME js_pack
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/pack_test.sh ${KELVARIS_JS_PACKAGE_DIR}
    $<BOOL:${_kelvaris_js_native}>)
set_tests_properties(js_pack PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
