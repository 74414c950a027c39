# The microcontroller verifier: its sources, the library headers it shares
# (the parameter set, the address layout, the Haraka round constants, the
# written-out SHA-2 of the builds without OpenSSL), and
# the DER prefix of a key's SubjectPublicKeyInfo for the build's object
# identifier, from which signature files take the key id.
set(KELVARIS_MCU_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(KELVARIS_MCU_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(KELVARIS_MCU_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/verify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/haraka.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_verify.cpp)
# No exceptions, no RTTI, no guarded statics: nothing of the C++ runtime.
set(KELVARIS_MCU_COMPILE_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

# kelvaris_mcu_spki_prefix(OID OUT): in OUT, the bytes (0x30,0x31,...) that
# precede the 32 bytes of a key in its DER SubjectPublicKeyInfo: a SEQUENCE
# of the AlgorithmIdentifier (the SEQUENCE of the object identifier OID,
# dotted, and no parameters) and the BIT STRING of the key.
function(kelvaris_mcu_spki_prefix oid out)
  if(NOT oid MATCHES "^[0-2](\\.(0|[1-9][0-9]*))+$")
    message(FATAL_ERROR "not a dotted object identifier: '${oid}'")
  endif()
  string(REPLACE "." ";" arcs "${oid}")
  list(POP_FRONT arcs first second)
  math(EXPR head "40 * ${first} + ${second}")
  set(content)
  foreach(arc IN ITEMS ${head} ${arcs})
    # Base 128, most significant group first, all but the last with bit 7.
    math(EXPR group "${arc} & 127")
    set(groups ${group})
    math(EXPR arc "${arc} >> 7")
    while(arc GREATER 0)
      math(EXPR group "(${arc} & 127) | 128")
      list(PREPEND groups ${group})
      math(EXPR arc "${arc} >> 7")
    endwhile()
    list(APPEND content ${groups})
  endforeach()
  list(LENGTH content n)
  math(EXPR algorithm "${n} + 2")
  math(EXPR total "${algorithm} + 2 + 35")
  if(total GREATER 127)
    message(FATAL_ERROR "the object identifier '${oid}' is too long for a key's DER form here")
  endif()
  set(bytes 0x30 ${total} 0x30 ${algorithm} 0x06 ${n} ${content} 0x03 0x21 0x00)
  set(hex)
  foreach(b IN LISTS bytes)
    math(EXPR b "${b}" OUTPUT_FORMAT HEXADECIMAL)
    list(APPEND hex ${b})
  endforeach()
  list(JOIN hex "," joined)
  set(${out} ${joined} PARENT_SCOPE)
endfunction()
