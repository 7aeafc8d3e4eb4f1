# The include half of the layer check, run as the "layers" test:
#   cmake -DSOURCE_DIR=<tree> -DLAYER_MAP=<build>/kivo_layers.txt -P check_layers.cmake
# Every #include "..." of a package's files (tests included) must name a
# file of its own layer or one below; the link half is kivo_check_layers()
# in Kivo.cmake, which also writes LAYER_MAP ("<folder>=<layer>" per line).
# The test also fails when a package has no usable SUMMARY or README.md's
# Layers and Layout tables are not the ones scripts/package-map.sh writes
# (package_map.cmake).

cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/package_map.cmake)

# Includes that go upward and are known, each with its reason. An entry is
# "<including file>><included file>"; remove it once the edge is gone.
set(EXCEPTIONS
  # localconfig derives the engine's settings record, which still lives in
  # the engine (engine::Settings, engine::BackendSyncPolicy).
  "internal/localconfig/derived.h>engine/settings.h"
)

file(STRINGS ${LAYER_MAP} _entries)
set(_dirs "")
foreach(_e IN LISTS _entries)
  string(REPLACE "=" ";" _kv "${_e}")
  list(GET _kv 0 _dir)
  list(GET _kv 1 _layer)
  list(FIND KIVO_LAYERS ${_layer} _rank)
  set(_rank_of_${_dir} ${_rank})
  list(APPEND _dirs ${_dir})
endforeach()

# The package folder a path belongs to: its own folder or the nearest
# parent that is a package; empty for files outside every package.
function(owner path out)
  get_filename_component(_d ${path} DIRECTORY)
  while(_d)
    if(DEFINED _rank_of_${_d})
      set(${out} ${_d} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(_d ${_d} DIRECTORY)
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

set(_bad "")
set(_checked 0)
foreach(_dir IN LISTS _dirs)
  # A package's files include those of its subfolders that are no
  # packages of their own (kivo_package's SUBDIRS).
  file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_dir}/*.h ${SOURCE_DIR}/${_dir}/*.cc ${SOURCE_DIR}/${_dir}/*.c)
  foreach(_f IN LISTS _files)
    owner(${_f} _own)
    if(NOT _own STREQUAL _dir)
      continue()
    endif()
    math(EXPR _checked "${_checked} + 1")
    file(STRINGS ${SOURCE_DIR}/${_f} _incs REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(_inc IN LISTS _incs)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" _path "${_inc}")
      owner(${_path} _to)
      if(NOT _to OR _to STREQUAL _dir)
        continue()
      endif()
      if(${_rank_of_${_to}} GREATER ${_rank_of_${_dir}} AND NOT "${_f}>${_path}" IN_LIST EXCEPTIONS)
        list(GET KIVO_LAYERS ${_rank_of_${_dir}} _from_layer)
        list(GET KIVO_LAYERS ${_rank_of_${_to}} _to_layer)
        string(APPEND _bad "\n  ${_f} (${_from_layer}) includes ${_path} (${_to_layer})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_checked EQUAL 0)
  message(FATAL_ERROR "no source files found under ${SOURCE_DIR} for the folders in ${LAYER_MAP}")
endif()
kivo_package_map_problems(${SOURCE_DIR} ${LAYER_MAP} _map)
if(_bad OR _map)
  set(_text "")
  if(_bad)
    string(APPEND _text "Includes that go up a layer (see KIVO_LAYERS in cmake/layers.cmake):${_bad}\n")
  endif()
  if(_map)
    string(APPEND _text "Package summaries and README.md's tables (cmake/package_map.cmake):${_map}\n")
  endif()
  message(FATAL_ERROR "${_text}")
endif()
message(STATUS "layers: ${_checked} files, no include goes up a layer; README.md's package map is in step")
