# The known-answer check: run the driver in a fresh directory, then compare
# both files with the independently computed answers: their SHA-256 in
# tests/kat.sha256 always, and record by record with the kat-check tool
# where it is beside the repository (kat_check.sh says which ran).
set(KELVARIS_KAT_TOOLS "${PROJECT_SOURCE_DIR}/../shared/tools" CACHE PATH
  "Folder holding the kat-check tool and its expected answers")
add_test(NAME kat_check
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_check.sh $<TARGET_FILE:PQCgenKAT_sign>
          ${CMAKE_CURRENT_LIST_DIR}/kat.sha256 ${KELVARIS_KAT_TOOLS})
set_tests_properties(kat_check PROPERTIES TIMEOUT 1200)
# The check itself refuses files that differ: a stand-in driver writes the
# genuine files with one byte changed, in the request or the response file.
foreach(which req rsp)
  add_test(NAME kat_check_refuses_${which}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_check_refuses.sh ${CMAKE_CURRENT_LIST_DIR}/kat_check.sh
            $<TARGET_FILE:PQCgenKAT_sign> ${CMAKE_CURRENT_LIST_DIR}/kat.sha256
            ${KELVARIS_KAT_TOOLS} ${which})
endforeach()
# The program on files it cannot write whole: /dev/full, and full tmpfs mounts
# (skipped where this system does not allow mounting one).
add_test(NAME kat_full_device
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_full_disk.sh $<TARGET_FILE:PQCgenKAT_sign> device)
add_test(NAME kat_full_disk
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_full_disk.sh $<TARGET_FILE:PQCgenKAT_sign> tmpfs)
set_tests_properties(kat_full_disk PROPERTIES SKIP_RETURN_CODE 77)
