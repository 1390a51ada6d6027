# Fails when a source or header of Corvane's modules includes a file of a module above its own in
# CORVANE_LAYERS (corvane/CMakeLists.txt). Run with
#   cmake -DLAYERS_FILE=<build>/corvane/layers.cmake -DROOT=<checkout>/corvane -P layers.cmake
# LAYERS_FILE sets CORVANE_LAYERS (the modules from the top down) and, for each, its folders as
# CORVANE_LAYER_DIRS_<module>. A file belongs to the module whose folder it is in: src/<folder>/
# (its sources and private headers) or include/corvane/<folder>/ (its public headers). The program
# (src/main.cpp, src/automation/), the tests, the fuzz programs and the tools may include anything
# and are not read.
cmake_minimum_required(VERSION 3.25)
include(${LAYERS_FILE})
cmake_path(SET ROOT NORMALIZE "${ROOT}")

set(index 0)
foreach(module IN LISTS CORVANE_LAYERS)
  foreach(dir IN LISTS CORVANE_LAYER_DIRS_${module})
    set_property(GLOBAL PROPERTY "owner ${dir}" ${index})
  endforeach()
  math(EXPR index "${index} + 1")
endforeach()

# owner_of(<file> <out>): the index of the file's module in CORVANE_LAYERS, or "" for a file of
# no module.
function(owner_of file out)
  set(${out} "" PARENT_SCOPE)
  foreach(base IN ITEMS "${ROOT}/src" "${ROOT}/include/corvane")
    cmake_path(IS_PREFIX base "${file}" NORMALIZE inside)
    if(inside)
      cmake_path(RELATIVE_PATH file BASE_DIRECTORY "${base}" OUTPUT_VARIABLE rel)
      string(REGEX MATCH "^[^/]+/" top "${rel}")
      string(REGEX REPLACE "/$" "" top "${top}")
      if(top)
        get_property(owner GLOBAL PROPERTY "owner ${top}")
        set(${out} "${owner}" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

file(GLOB_RECURSE files LIST_DIRECTORIES false ${ROOT}/src/*.cpp ${ROOT}/src/*.hpp ${ROOT}/src/*.h
     ${ROOT}/include/corvane/*.hpp ${ROOT}/include/corvane/*.def)
set(faults)
set(read 0)
foreach(file IN LISTS files)
  cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${ROOT} OUTPUT_VARIABLE rel)
  owner_of(${file} from)
  if("${from}" STREQUAL "")
    continue()  # the program
  endif()
  math(EXPR read "${read} + 1")
  list(GET CORVANE_LAYERS ${from} from_module)
  cmake_path(GET file PARENT_PATH dir)
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${line}")
    set(included "")
    foreach(base IN ITEMS "${dir}" "${ROOT}/include" "${ROOT}/src")
      cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY ${base} NORMALIZE OUTPUT_VARIABLE candidate)
      if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
        set(included ${candidate})
        break()
      endif()
    endforeach()
    if(NOT included)
      continue()  # another library's header, or the toolkit's
    endif()
    owner_of(${included} to)
    if("${to}" STREQUAL "")
      list(APPEND faults "${rel} (${from_module}) includes \"${name}\" of the program")
    elseif(to LESS from)
      list(GET CORVANE_LAYERS ${to} to_module)
      list(APPEND faults "${rel} (${from_module}) includes \"${name}\" of ${to_module}, which is above it")
    endif()
  endforeach()
endforeach()

if(read EQUAL 0)
  message(FATAL_ERROR "corvane: no file of a module found under ${ROOT}")
endif()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "corvane: includes that run up the layers of CORVANE_LAYERS:\n  ${text}")
endif()
message(STATUS "corvane: every include of ${read} files runs down the layers")
