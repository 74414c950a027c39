# The verifier on two boards, in KELVARIS's own build: mcu/board built with
# the arm-none-eabi toolchain for the Cortex-M4 (mps2-an386) and the
# Cortex-M3 (mps2-an385), and the bare-metal test mcu_board, which runs them
# under qemu-system-arm. Where the toolchain, newlib or qemu is missing the
# test is reported skipped, naming what is missing.
set(KELVARIS_BUILD_MCU_BOARDS AUTO CACHE STRING
  "Build the verifier for the Cortex-M boards: AUTO (where arm-none-eabi-gcc, newlib and qemu-system-arm are found), ON or OFF")
set_property(CACHE KELVARIS_BUILD_MCU_BOARDS PROPERTY STRINGS AUTO ON OFF)

set(_mcu_missing)
find_program(KELVARIS_ARM_GCC arm-none-eabi-gcc)
find_program(KELVARIS_ARM_GXX arm-none-eabi-g++)
find_program(KELVARIS_QEMU_ARM qemu-system-arm)
if(NOT KELVARIS_ARM_GCC OR NOT KELVARIS_ARM_GXX)
  list(APPEND _mcu_missing "arm-none-eabi-gcc (Debian: gcc-arm-none-eabi)")
else()
  # newlib's C library, for memcpy, memset and memcmp, for both cores.
  foreach(cpu cortex-m4 cortex-m3)
    execute_process(COMMAND ${KELVARIS_ARM_GCC} -mcpu=${cpu} -mthumb -mfloat-abi=soft
      -print-file-name=libc.a OUTPUT_VARIABLE _libc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_libc}" OR NOT EXISTS "${_libc}")
      list(APPEND _mcu_missing "newlib for ${cpu} (Debian: libnewlib-arm-none-eabi)")
      break()
    endif()
  endforeach()
  # The freestanding C++ headers (<cstdint>, <cstddef>, <new>).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/cxx_headers.cpp "#include <cstdint>\n#include <new>\n")
  execute_process(COMMAND ${KELVARIS_ARM_GXX} -mcpu=cortex-m4 -mthumb -fsyntax-only
    ${CMAKE_CURRENT_BINARY_DIR}/cxx_headers.cpp RESULT_VARIABLE _cxx ERROR_QUIET OUTPUT_QUIET)
  if(NOT _cxx EQUAL 0)
    list(APPEND _mcu_missing "the C++ headers of arm-none-eabi-g++ (Debian: libstdc++-arm-none-eabi-dev)")
  endif()
endif()
if(NOT KELVARIS_QEMU_ARM)
  list(APPEND _mcu_missing "qemu-system-arm (Debian: qemu-system-arm)")
endif()
# The boards' test runs once per kind of build: not again under the
# sanitizers or in the portable-only build, whose host library it would
# only compare with once more.
set(_mcu_not_here)
if(KELVARIS_SANITIZE OR KELVARIS_TSAN)
  set(_mcu_not_here "sanitizer builds")
elseif(NOT KELVARIS_HARAKA STREQUAL "auto")
  set(_mcu_not_here "the portable-only build")
endif()

set(_mcu_boards OFF)
if(KELVARIS_BUILD_MCU_BOARDS STREQUAL "ON")
  if(_mcu_missing)
    list(JOIN _mcu_missing ", " _text)
    message(FATAL_ERROR "KELVARIS_BUILD_MCU_BOARDS=ON, but missing: ${_text}")
  endif()
  set(_mcu_boards ON)
elseif(KELVARIS_BUILD_MCU_BOARDS STREQUAL "AUTO" AND NOT _mcu_missing AND NOT _mcu_not_here)
  set(_mcu_boards ON)
endif()

set(_mcu_test_script ${CMAKE_CURRENT_LIST_DIR}/../tests/board_test.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(_mcu_boards)
  include(ExternalProject)
  set(KELVARIS_MCU_BOARDS cortex-m4:mps2-an386 cortex-m3:mps2-an385)
  set(_board_args)
  foreach(board IN LISTS KELVARIS_MCU_BOARDS)
    string(REPLACE ":" ";" parts ${board})
    list(GET parts 0 cpu)
    list(GET parts 1 machine)
    set(dir ${PROJECT_BINARY_DIR}/mcu-board-${cpu})
    # The host's compiler flags from the environment (CFLAGS, CXXFLAGS,
    # LDFLAGS: hardening, sanitizers, -march) are not the boards'.
    ExternalProject_Add(mcu_board_${cpu}
      SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
      BINARY_DIR ${dir}
      CMAKE_COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS
        --unset=LDFLAGS ${CMAKE_COMMAND}
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake
        -DKELVARIS_MCU_CPU=${cpu} -DKELVARIS_PROVIDER_OID=${KELVARIS_PROVIDER_OID}
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      USES_TERMINAL_BUILD OFF)
    list(APPEND _board_args --board ${machine}=${dir})
  endforeach()
  message(STATUS "Microcontroller verifier: built for ${KELVARIS_MCU_BOARDS}, run by qemu-system-arm")
  if(KELVARIS_BUILD_TESTS)
    add_test(NAME mcu_board
      COMMAND Python3::Interpreter ${_mcu_test_script} --qemu ${KELVARIS_QEMU_ARM}
        --kelvaris $<TARGET_FILE:kelvaris_cli> --kat-driver $<TARGET_FILE:PQCgenKAT_sign>
        --cases $<TARGET_FILE:mcu_cases> ${_board_args})
    set_tests_properties(mcu_board PROPERTIES TIMEOUT 600)
  endif()
else()
  if(_mcu_missing)
    list(JOIN _mcu_missing ", " _why)
    set(_why "missing ${_why}")
  elseif(_mcu_not_here)
    set(_why "it runs in the release build, not in ${_mcu_not_here}")
  else()
    set(_why "KELVARIS_BUILD_MCU_BOARDS=OFF")
  endif()
  message(STATUS "Microcontroller verifier: host build only (${_why})")
  if(KELVARIS_BUILD_TESTS)
    add_test(NAME mcu_board COMMAND Python3::Interpreter ${_mcu_test_script} --skip "${_why}")
    set_tests_properties(mcu_board PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endif()

# The same table of cases on a big-endian host: the verifier and a hosted
# runner built for s390x, run by qemu-s390x (test mcu_big_endian). The
# verifier assumes no byte order; this shows it.
find_program(KELVARIS_S390X_CC s390x-linux-gnu-gcc)
find_program(KELVARIS_S390X_CXX s390x-linux-gnu-g++)
find_program(KELVARIS_QEMU_S390X qemu-s390x)
set(_s390x_missing)
if(NOT KELVARIS_S390X_CC OR NOT KELVARIS_S390X_CXX)
  list(APPEND _s390x_missing "s390x-linux-gnu-g++ (Debian: g++-s390x-linux-gnu)")
endif()
if(NOT KELVARIS_QEMU_S390X)
  list(APPEND _s390x_missing "qemu-s390x (Debian: qemu-user)")
endif()
if(NOT _s390x_missing AND NOT _mcu_not_here)
  set(_dir ${PROJECT_BINARY_DIR}/mcu-s390x)
  set(_runner ${_dir}/table_runner)
  set(_flags -O2 -Wall -Wextra -Werror -I${KELVARIS_MCU_DIR} -I${KELVARIS_MCU_DIR}/board)
  set(_objects)
  foreach(source ${KELVARIS_MCU_DIR}/board/cases_runner.c ${KELVARIS_MCU_DIR}/tests/table_runner.c)
    get_filename_component(name ${source} NAME_WE)
    list(APPEND _objects ${_dir}/${name}.o)
    add_custom_command(OUTPUT ${_dir}/${name}.o
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
      COMMAND ${KELVARIS_S390X_CC} -std=c11 ${_flags} -c ${source} -o ${_dir}/${name}.o
      DEPENDS ${source} ${KELVARIS_MCU_DIR}/board/cases_runner.h ${KELVARIS_MCU_DIR}/kelvaris_mcu.h
      VERBATIM)
  endforeach()
  file(GLOB _mcu_headers ${KELVARIS_MCU_DIR}/*.h)
  list(APPEND _mcu_headers ${KELVARIS_MCU_ROOT}/common/params.h ${KELVARIS_MCU_ROOT}/common/sha2.h
    ${KELVARIS_MCU_ROOT}/components/address.h ${KELVARIS_MCU_ROOT}/components/address_layout.h
    ${KELVARIS_MCU_ROOT}/hash/haraka_round_constants.h)
  add_custom_command(OUTPUT ${_runner}
    COMMAND ${KELVARIS_S390X_CXX} -std=c++20 ${_flags} ${KELVARIS_MCU_COMPILE_OPTIONS}
      -I${KELVARIS_MCU_ROOT} "-DKELVARIS_MCU_SPKI_PREFIX=${KELVARIS_MCU_SPKI_PREFIX}"
      -static ${KELVARIS_MCU_SOURCES} ${_objects} -o ${_runner}
    DEPENDS ${KELVARIS_MCU_SOURCES} ${_mcu_headers} ${_objects}
    COMMENT "Building the verifier and the table runner for s390x"
    VERBATIM)
  add_custom_target(mcu_s390x ALL DEPENDS ${_runner})
  if(KELVARIS_BUILD_TESTS)
    add_test(NAME mcu_big_endian
      COMMAND Python3::Interpreter ${_mcu_test_script}
        --kelvaris $<TARGET_FILE:kelvaris_cli> --kat-driver $<TARGET_FILE:PQCgenKAT_sign>
        --cases $<TARGET_FILE:mcu_cases> --hosted s390x=${KELVARIS_QEMU_S390X},${_runner})
    set_tests_properties(mcu_big_endian PROPERTIES TIMEOUT 600)
  endif()
elseif(KELVARIS_BUILD_TESTS)
  if(_s390x_missing)
    list(JOIN _s390x_missing ", " _why)
    set(_why "missing ${_why}")
  else()
    set(_why "it runs in the release build, not in ${_mcu_not_here}")
  endif()
  add_test(NAME mcu_big_endian COMMAND Python3::Interpreter ${_mcu_test_script} --skip "${_why}")
  set_tests_properties(mcu_big_endian PROPERTIES SKIP_RETURN_CODE 77)
endif()
