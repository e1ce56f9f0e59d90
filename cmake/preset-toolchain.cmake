# SPDX-License-Identifier: MIT
# The toolchain file that a configure preset of CMakePresets.json names,
# itself or through the presets it inherits (the first that names one, in
# the order they are listed), with ${sourceDir} resolved; nothing for a
# preset that names none. Read from the file itself, since what
# cmake --preset NAME -N prints of a preset differs from one CMake version
# to the next (CMake 4 prints nothing of it). Prints it on standard
# output, and any error on standard error:
#
#   cmake -DPRESET=NAME -P cmake/preset-toolchain.cmake
cmake_minimum_required(VERSION 3.19)
get_filename_component(source "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(READ "${source}/CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")

# Sets toolchain to the file that preset names or inherits, or to nothing.
function(toolchain_of preset)
  set(toolchain "" PARENT_SCOPE)
  foreach(i RANGE ${last})
    string(JSON name GET "${presets}" configurePresets ${i} name)
    if(NOT name STREQUAL preset)
      continue()
    endif()
    string(JSON file ERROR_VARIABLE none GET "${presets}" configurePresets ${i} toolchainFile)
    if(NOT none)
      set(toolchain "${file}" PARENT_SCOPE)
      return()
    endif()
    string(JSON parents ERROR_VARIABLE none GET "${presets}" configurePresets ${i} inherits)
    if(none)
      return()
    endif()
    string(JSON kind TYPE "${presets}" configurePresets ${i} inherits)
    if(kind STREQUAL "STRING")
      set(parents_list "${parents}")
    else()
      set(parents_list "")
      string(JSON n LENGTH "${parents}")
      math(EXPR n_last "${n} - 1")
      foreach(j RANGE ${n_last})
        string(JSON parent GET "${parents}" ${j})
        list(APPEND parents_list "${parent}")
      endforeach()
    endif()
    foreach(parent IN LISTS parents_list)
      toolchain_of("${parent}")
      if(toolchain)
        set(toolchain "${toolchain}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    return()
  endforeach()
endfunction()

toolchain_of("${PRESET}")
string(REPLACE "\${sourceDir}" "${source}" toolchain "${toolchain}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${toolchain}" COMMAND_ERROR_IS_FATAL ANY)
