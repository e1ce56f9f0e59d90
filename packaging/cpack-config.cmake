# SPDX-License-Identifier: MIT
# Read by CPack as it makes the Debian package (CPACK_PROJECT_CONFIG_FILE).

# The same sources make the same package, bit for bit, as Debian's
# reproducible builds ask: every time stamp inside it is the time of the
# last commit, or, outside a git checkout, the date of the changelog's
# newest entry. A SOURCE_DATE_EPOCH already set is kept. The checkout may
# belong to another user (root packaging a user's clone), which git would
# refuse to read without safe.directory. The modes inside it do not depend
# on the umask either (packaging/cpack-staged.cmake, cpack-made.cmake).
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -c safe.directory=* -C ${CPACK_CLIENT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS ${CPACK_CLIENT_SOURCE_DIR}/packaging/changelog signed REGEX "^ -- "
         LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${signed}")
    execute_process(COMMAND date -u -d "${date}" +%s OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no time for the package's time stamps: neither git nor the "
                          "changelog's date ('${date}') gave one")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

# Without dpkg-shlibdeps, CPack would leave out the dependency on the C
# library with no more than a warning, and `file` tells it which files to
# ask about.
foreach(tool dpkg-shlibdeps file)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message(FATAL_ERROR "making the Debian package needs ${tool}: apt install dpkg-dev file")
  endif()
endforeach()
