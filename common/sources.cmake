# The bottom layer, shared by every layer above: the parameter set (a header
# of its own, internal), and the deterministic random byte generator with the
# seed expander, from which key generation, signing and the known-answer
# driver draw their bytes, and the detection of a forked process it needs.
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rng.cpp ${CMAKE_CURRENT_LIST_DIR}/fork_detect.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/rng.h)
