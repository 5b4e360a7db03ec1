# Fails when a file of src includes a path that starts with "../": such an
# include is found next to the including file, past the include wall of the
# layers (src/CMakeLists.txt). Run with -DSOURCE_DIR=<src>.
file(GLOB_RECURSE files ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.c)
set(found)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]\\.\\./")
  foreach(line ${lines})
    file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
    string(APPEND found "\n  src/${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "relative includes reach past the layers' include folders; "
    "include \"<folder>/<file>.h\" instead:${found}")
endif()
