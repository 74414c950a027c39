# Constant-time checks under valgrind memcheck.
#
# A harness marks its secret inputs undefined with memcheck's client requests
# (ct_support.h); memcheck then reports every conditional branch and every
# memory address that depends on them, and the run fails. Each harness is
# registered twice:
#   <name>         the real check; passes when memcheck reports no error;
#   <name>_canary  the same program with --canary, which plants a branch on a
#                  secret byte (the compiler may turn it into a select of an
#                  address); passes only when memcheck reports it, proving
#                  that the marking works in this build.
#
# Add a harness with one line:  kelvaris_ct_test(ct_sign ${CMAKE_CURRENT_LIST_DIR}/ct/ct_sign.cpp)
# Without valgrind, or in a sanitizer build, the checks are skipped.

find_program(KELVARIS_VALGRIND valgrind)
find_path(KELVARIS_VALGRIND_INCLUDE_DIR valgrind/memcheck.h)

if(KELVARIS_SANITIZE OR KELVARIS_TSAN)
  set(KELVARIS_CT_ENABLED OFF CACHE INTERNAL "")
  message(STATUS "Constant-time checks skipped: they do not run on sanitizer builds")
elseif(NOT KELVARIS_VALGRIND OR NOT KELVARIS_VALGRIND_INCLUDE_DIR)
  set(KELVARIS_CT_ENABLED OFF CACHE INTERNAL "")
  message(STATUS "Constant-time checks skipped: valgrind or valgrind/memcheck.h not found")
else()
  set(KELVARIS_CT_ENABLED ON CACHE INTERNAL "")
  message(STATUS "Constant-time checks enabled with ${KELVARIS_VALGRIND}")
endif()

function(kelvaris_ct_test name source)
  if(NOT KELVARIS_CT_ENABLED)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE kelvaris_objects kelvaris_warnings)
  target_include_directories(${name} PRIVATE ${KELVARIS_VALGRIND_INCLUDE_DIR}
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(memcheck ${KELVARIS_VALGRIND} --tool=memcheck --error-exitcode=1 --track-origins=yes)
  add_test(NAME ${name} COMMAND ${memcheck} $<TARGET_FILE:${name}>)
  add_test(NAME ${name}_canary COMMAND ${memcheck} $<TARGET_FILE:${name}> --canary)
  set_tests_properties(${name}_canary PROPERTIES
    PASS_REGULAR_EXPRESSION "(Conditional jump or move depends on|Use of) uninitialised value")
endfunction()

kelvaris_ct_test(ct_haraka ${CMAKE_CURRENT_LIST_DIR}/ct_haraka.cpp)
kelvaris_ct_test(ct_sign ${CMAKE_CURRENT_LIST_DIR}/ct_sign.cpp)

# hash/ct_msan.h, the MemorySanitizer build's rules, must be empty in every
# other build: preprocessed with this build's compiler, it leaves nothing but
# blanks, so no object of the library changes with it.
add_test(NAME msan_header_is_empty
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -E -P -x c++ -I${PROJECT_SOURCE_DIR}
    -include hash/ct_msan.h /dev/null)
set_tests_properties(msan_header_is_empty PROPERTIES FAIL_REGULAR_EXPRESSION "[^ \t\r\n]")
