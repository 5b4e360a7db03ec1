# Fails when a file of the engine includes a header of an engine folder that
# is not below its own. The engine's folders stand in one order, bottom to
# top (docs/architecture.md says what each holds):
#
#   the connection core's headers (engine/*.h)
#   cache < crypt < mounts < listings < reads < moves < uploads < fileops
#   the connection core's sources (engine/*.cpp), which tie the folders
#
# A file may include headers of its own folder and of the folders below it.
# Run with -DSOURCE_DIR=<src> -DENGINE_FOLDERS=<folder;...> (bottom first).
if(NOT ENGINE_FOLDERS)
  message(FATAL_ERROR "EngineFolderOrder.cmake: ENGINE_FOLDERS is not set")
endif()
get_filename_component(engine ${SOURCE_DIR}/engine ABSOLUTE)
list(LENGTH ENGINE_FOLDERS top)
math(EXPR top "${top} + 1")

# The place of `path` (relative to the engine) in the order: the core's
# headers 0, the folders 1..N, the core's sources N+1; -1 for a folder that
# is not in the order.
function(engine_rank out path is_source)
  string(FIND "${path}" "/" slash)
  if(slash EQUAL -1)
    if(is_source)
      set(${out} ${top} PARENT_SCOPE)
    else()
      set(${out} 0 PARENT_SCOPE)
    endif()
    return()
  endif()
  string(SUBSTRING "${path}" 0 ${slash} folder)
  list(FIND ENGINE_FOLDERS ${folder} index)
  if(index EQUAL -1)
    set(${out} -1 PARENT_SCOPE)
  else()
    math(EXPR index "${index} + 1")
    set(${out} ${index} PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${engine} ${engine}/*.h ${engine}/*.cpp ${engine}/*.c)
if(NOT files)
  message(FATAL_ERROR "EngineFolderOrder.cmake: no file found in ${engine}")
endif()
set(found)
foreach(rel ${files})
  set(is_source FALSE)
  if(NOT rel MATCHES "\\.h$")
    set(is_source TRUE)
  endif()
  engine_rank(own "${rel}" ${is_source})
  if(own EQUAL -1)
    string(APPEND found "\n  src/engine/${rel}: its folder is not in the engine's folder order")
    continue()
  endif()
  get_filename_component(own_folder "${rel}" DIRECTORY)
  file(STRINGS ${engine}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"engine/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"engine/([^\"]*)\".*$" "\\1" included "${line}")
    get_filename_component(included_folder "${included}" DIRECTORY)
    if(included_folder STREQUAL own_folder)
      continue()
    endif()
    engine_rank(rank "${included}" FALSE)
    if(rank EQUAL -1 OR NOT rank LESS own)
      string(APPEND found "\n  src/engine/${rel}: ${line}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "an engine folder includes a folder that is not below it "
    "(order, bottom first: the core's headers, ${ENGINE_FOLDERS}, the core's sources):${found}")
endif()
