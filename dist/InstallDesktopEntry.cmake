# Runs at install time (cmake --install): writes the desktop entry with the
# absolute path of the installed program, so the prefix given to the install
# command (not the one the build was configured with) is the one it names.
# Expects KORIMO_DESKTOP_TEMPLATE, KORIMO_INSTALL_BINDIR and
# KORIMO_INSTALL_DATADIR (set by the install rules before this script).
set(program "${CMAKE_INSTALL_PREFIX}/${KORIMO_INSTALL_BINDIR}/korimo-client")
cmake_path(NORMAL_PATH program)

# An Exec argument with reserved characters is quoted, with " ` $ \ escaped
# inside the quotes; then "%" is doubled and every backslash written twice
# (the entry's own string escaping).
set(exec "${program}")
if(exec MATCHES "[ \t\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
set(KORIMO_DESKTOP_EXEC "${exec}")

set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KORIMO_INSTALL_DATADIR}/applications/korimo-client.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${KORIMO_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
