# Fuzz targets of the untrusted inputs: signature opening and verification,
# the driver's stream parsing, the seed expander, the provider's key
# decoders, and every parser of the key-file layer (files/).
#
# Each target source builds twice:
#  - <target>_replay, a plain program (any compiler) that runs every file of
#    the checked-in corpus tests/fuzz/corpus/<target>/ through the target;
#    registered as the CTest test <target>_corpus;
#  - <target>, a libFuzzer binary under AddressSanitizer and
#    UndefinedBehaviorSanitizer, only with -DKELVARIS_FUZZ=ON and clang.
#    scripts/fuzz builds and runs these.
option(KELVARIS_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(KELVARIS_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
# kelvaris_fuzz_replay(TARGET SOURCES extra sources... LIBS libraries...):
# the replay program TARGET_replay of TARGET.cpp and the CTest test that
# runs it over the target's corpus.
function(kelvaris_fuzz_replay target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  add_executable(${target}_replay ${KELVARIS_FUZZ_DIR}/${target}.cpp ${arg_SOURCES}
    ${KELVARIS_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(${target}_replay PRIVATE ${arg_LIBS} kelvaris_warnings)
  add_test(NAME ${target}_corpus
    COMMAND ${target}_replay ${KELVARIS_FUZZ_DIR}/corpus/${target})
  set_tests_properties(${target}_corpus PROPERTIES TIMEOUT 300)
endfunction()

set(KELVARIS_FUZZ_TARGETS fuzz_open_verify fuzz_kat_parse fuzz_seedexpander)
foreach(target IN LISTS KELVARIS_FUZZ_TARGETS)
  kelvaris_fuzz_replay(${target} LIBS kelvaris_objects)
endforeach()
# The provider's key decoders, linked with the provider's implementation
# (which brings the shared library) instead of the library's objects. Its
# corpus is checked in as it is (real key files and damaged ones).
kelvaris_fuzz_replay(fuzz_provider_decode LIBS kelvaris_provider_impl kelvaris_provider_config)
# The key-file layer's parsers, through its shared library as programs
# use it.
kelvaris_fuzz_replay(fuzz_files LIBS kelvaris_files)

# The seed inputs are generated; this test fails when the checked-in ones no
# longer match, e.g. when a change of the scheme makes the signed messages
# in the corpus stop being genuine.
add_executable(fuzz_corpus_gen ${KELVARIS_FUZZ_DIR}/corpus_gen.cpp)
target_link_libraries(fuzz_corpus_gen PRIVATE kelvaris_objects kelvaris_warnings)
add_test(NAME fuzz_corpus_current
  COMMAND fuzz_corpus_gen ${KELVARIS_FUZZ_DIR}/corpus --check)

if(KELVARIS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "KELVARIS_FUZZ=ON needs clang: the libFuzzer targets are not built")
  else()
    set(fuzz_sanitizers -fno-sanitize-recover=all -fno-omit-frame-pointer)
    # libFuzzer steers by coverage of the library's code, so the libFuzzer
    # binaries link an instrumented build of the library's sources. It is a
    # second object library because instrumented objects no longer link
    # without the sanitizer runtimes; kelvaris_objects, the shared library
    # and the ordinary tests stay as they are.
    get_target_property(listed_sources kelvaris_objects SOURCES)
    get_target_property(kelvaris_dir kelvaris_objects SOURCE_DIR)
    set(kelvaris_sources)
    foreach(source IN LISTS listed_sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${kelvaris_dir})
      list(APPEND kelvaris_sources ${source})
    endforeach()
    # Per-file settings (such as the instruction sets of the hardware
    # backends) belong to the folder that set them; repeat them here.
    foreach(source IN LISTS kelvaris_sources)
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${source} DIRECTORY ${kelvaris_dir} ${property})
        if(value)
          set_source_files_properties(${source} PROPERTIES ${property} "${value}")
        endif()
      endforeach()
    endforeach()
    add_library(kelvaris_fuzz_objects OBJECT EXCLUDE_FROM_ALL ${kelvaris_sources})
    target_include_directories(kelvaris_fuzz_objects PUBLIC
      $<TARGET_PROPERTY:kelvaris_objects,INCLUDE_DIRECTORIES>)
    target_compile_definitions(kelvaris_fuzz_objects PRIVATE
      $<TARGET_PROPERTY:kelvaris_objects,COMPILE_DEFINITIONS>)
    target_compile_options(kelvaris_fuzz_objects PRIVATE
      $<TARGET_PROPERTY:kelvaris_objects,COMPILE_OPTIONS>
      -fsanitize=fuzzer-no-link,address,undefined ${fuzz_sanitizers})
    target_link_libraries(kelvaris_fuzz_objects PUBLIC OpenSSL::Crypto Threads::Threads PRIVATE kelvaris_warnings)

    # kelvaris_fuzz_binary(TARGET SOURCES ... LIBS ...): the libFuzzer binary.
    function(kelvaris_fuzz_binary target)
      cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
      add_executable(${target} ${KELVARIS_FUZZ_DIR}/${target}.cpp ${arg_SOURCES})
      target_compile_options(${target} PRIVATE
        -fsanitize=fuzzer,address,undefined ${fuzz_sanitizers})
      target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${target} PRIVATE ${arg_LIBS} kelvaris_warnings)
    endfunction()

    foreach(target IN LISTS KELVARIS_FUZZ_TARGETS)
      kelvaris_fuzz_binary(${target} LIBS kelvaris_fuzz_objects)
    endforeach()

    # kelvaris_fuzz_layer(NAME SOURCES...): the sources of a layer above
    # the library (they take the provider's settings), instrumented the same
    # way, over the instrumented library.
    function(kelvaris_fuzz_layer name)
      add_library(${name} OBJECT EXCLUDE_FROM_ALL ${ARGN})
      target_compile_options(${name} PRIVATE
        -fsanitize=fuzzer-no-link,address,undefined ${fuzz_sanitizers})
      target_link_libraries(${name} PUBLIC OpenSSL::Crypto kelvaris_provider_config
        PRIVATE kelvaris_fuzz_objects kelvaris_warnings)
    endfunction()
    include(${PROJECT_SOURCE_DIR}/provider/sources.cmake)
    include(${PROJECT_SOURCE_DIR}/files/sources.cmake)
    kelvaris_fuzz_layer(kelvaris_provider_fuzz_objects ${KELVARIS_PROVIDER_SOURCES})
    kelvaris_fuzz_layer(kelvaris_files_fuzz_objects ${KELVARIS_FILES_SOURCES})
    # Objects of an object library reach only its direct users: all of them
    # here.
    kelvaris_fuzz_binary(fuzz_provider_decode
      LIBS kelvaris_provider_fuzz_objects kelvaris_fuzz_objects)
    kelvaris_fuzz_binary(fuzz_files LIBS kelvaris_files_fuzz_objects
      kelvaris_provider_fuzz_objects kelvaris_fuzz_objects)
  endif()
endif()
