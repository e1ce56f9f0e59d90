# SPDX-License-Identifier: MIT
# Run by CPack once it has made the Debian package (CPACK_POST_BUILD_SCRIPTS).
#
# A .deb is an ar archive of three members (debian-binary, control.tar.*,
# data.tar.*), each with a header that holds a mode. CPack writes each
# member's file anew and takes the mode from it, so from the umask (0600
# under umask 077). Each header's mode is set here to 0644, as under the
# usual umask 022 and as dpkg-deb writes it, in place: nothing else of the
# package changes, so that it is the same bytes whatever the umask.
# The header (deb(5), ar(5)): name 16 bytes, time 12, owner 6, group 6,
# mode 8, size 10, then "`\n"; the member follows, padded to an even size.
if(NOT IS_DIRECTORY "${CPACK_TOPLEVEL_DIRECTORY}")
  message(FATAL_ERROR "no folder of CPack's to work in: '${CPACK_TOPLEVEL_DIRECTORY}'")
endif()
set(mode_file ${CPACK_TOPLEVEL_DIRECTORY}/ar-member-mode)
file(WRITE ${mode_file} "100644  ")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(READ ${package} magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is not an ar archive, as a Debian package is")
  endif()
  file(SIZE ${package} size)
  set(offset 8)
  while(offset LESS size)
    file(READ ${package} header OFFSET ${offset} LIMIT 60)
    string(SUBSTRING "${header}" 40 8 mode)
    string(SUBSTRING "${header}" 48 10 length)
    string(STRIP "${length}" length)
    if(NOT mode MATCHES "^100[0-7][0-7][0-7]  $" OR NOT length MATCHES "^[0-9]+$")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    if(NOT mode STREQUAL "100644  ")
      math(EXPR at "${offset} + 40")
      execute_process(COMMAND dd of=${package} bs=1 seek=${at} count=8 conv=notrunc status=none
                      INPUT_FILE ${mode_file} RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "${package}: the mode of the member at byte ${offset} was not set")
      endif()
    endif()
    math(EXPR offset "${offset} + 60 + ${length} + ${length} % 2")
  endwhile()
endforeach()
file(REMOVE ${mode_file})
