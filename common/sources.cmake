# The bottom layer, shared by every layer above: the parameter set (a header
# of its own, internal), and the deterministic random byte generator with the
# seed expander, from which key generation, signing and the known-answer
# driver draw their bytes.
list(APPEND KELVARIS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/rng.cpp)
list(APPEND KELVARIS_PUBLIC_HEADERS
  ${CMAKE_CURRENT_LIST_DIR}/rng.h)
