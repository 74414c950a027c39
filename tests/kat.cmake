# The known-answer check: run the driver in a fresh directory, then compare
# both files with the independently computed answers. Skipped (CTest status
# "Skipped") when the answer tool is not beside the repository.
set(KELVARIS_KAT_TOOLS "${PROJECT_SOURCE_DIR}/../shared/tools" CACHE PATH
  "Folder holding the kat-check tool and its expected answers")
add_test(NAME kat_check
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_check.sh $<TARGET_FILE:PQCgenKAT_sign> ${KELVARIS_KAT_TOOLS})
set_tests_properties(kat_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 1200)
# The program on files it cannot write whole: /dev/full, and full tmpfs mounts
# (skipped where this system does not allow mounting one).
add_test(NAME kat_full_device
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_full_disk.sh $<TARGET_FILE:PQCgenKAT_sign> device)
add_test(NAME kat_full_disk
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/kat_full_disk.sh $<TARGET_FILE:PQCgenKAT_sign> tmpfs)
set_tests_properties(kat_full_disk PROPERTIES SKIP_RETURN_CODE 77)
