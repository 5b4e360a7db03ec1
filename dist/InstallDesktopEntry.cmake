# Runs at install time (cmake --install): writes the desktop entry with the
# absolute path of the installed program, so the prefix given to the install
# command (not the one the build was configured with) is the one it names.
# The entry is written to KORIMO_DESKTOP_STAGED in the build folder; the
# install rule that follows installs it (and lists it in
# install_manifest.txt). Expects KORIMO_DESKTOP_TEMPLATE,
# KORIMO_DESKTOP_STAGED and KORIMO_INSTALL_BINDIR (set by the install rules
# before this script).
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

configure_file("${KORIMO_DESKTOP_TEMPLATE}" "${KORIMO_DESKTOP_STAGED}" @ONLY)
