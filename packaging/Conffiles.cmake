# Run by CPack after the files are staged: every file below /etc of the
# runtime package is a conffile, so an administrator's changes survive updates.
file(GLOB_RECURSE etc_files LIST_DIRECTORIES false RELATIVE "${CPACK_TEMPORARY_DIRECTORY}/runtime"
     "${CPACK_TEMPORARY_DIRECTORY}/runtime/etc/*")
list(SORT etc_files)
set(text "")
foreach(f IN LISTS etc_files)
  string(APPEND text "/${f}\n")
endforeach()
file(WRITE "${CPACK_KR7_CONFFILES}" "${text}")
