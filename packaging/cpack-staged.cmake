# SPDX-License-Identifier: MIT
# Run by CPack once it has installed what the Debian package holds into its
# staging folder, before it makes the package (CPACK_PRE_BUILD_SCRIPTS).
#
# CPack makes the folders that lead to the installed files (/usr and the
# rest) with the modes the umask gives, and the package keeps them: under
# umask 077, /usr/bin would be unpacked drwx------ and no other user could
# run the client. Every folder is made 0755 here, so that the package is
# the same bytes whatever the umask. install() gives the files their modes
# itself (0755 for the client, 0644 for the rest), whatever the umask.
# Nothing but CPack's own staging folder is ever changed.
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_DIRECTORY}"
   OR NOT CPACK_TEMPORARY_DIRECTORY MATCHES "/_CPack_Packages/")
  message(FATAL_ERROR "no staging folder of CPack's: '${CPACK_TEMPORARY_DIRECTORY}'")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
set(folders ${CPACK_TEMPORARY_DIRECTORY})
foreach(path IN LISTS staged)
  if(IS_DIRECTORY ${path} AND NOT IS_SYMLINK ${path})
    list(APPEND folders ${path})
  endif()
endforeach()
file(CHMOD ${folders} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
