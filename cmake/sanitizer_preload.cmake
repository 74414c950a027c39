# KELVARIS_SANITIZER_PRELOAD: in a sanitizer build, the AddressSanitizer
# runtime that a program built without it (the system's openssl command)
# must preload to load a module of this build; empty otherwise.
set(KELVARIS_SANITIZER_PRELOAD "")
if(KELVARIS_SANITIZE)
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    set(_kelvaris_runtime libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
  else()
    set(_kelvaris_runtime libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${_kelvaris_runtime}
    OUTPUT_VARIABLE KELVARIS_SANITIZER_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
