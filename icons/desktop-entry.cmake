# Writes the menu entry at install time, with Exec= naming the program where
# it is installed (so the entry works whether or not that folder is on PATH).
# Run by `cmake --install` with TEMPLATE (the .desktop.in file), PROGRAM (the
# installed program's path, without DESTDIR) and OUT (where to write it,
# without DESTDIR).
#
# Exec= quoting follows the Desktop Entry Specification: a path of plain
# characters is written as it is; any other is put in double quotes with ",
# `, $ and \ escaped by a backslash, and then, as for every string value,
# each backslash is doubled; a "%" is written "%%".
if(PROGRAM MATCHES "^[A-Za-z0-9/._+-]+$")
  set(EXEC "${PROGRAM}")
else()
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${PROGRAM}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(EXEC "\"${quoted}\"")
endif()
configure_file("${TEMPLATE}" "$ENV{DESTDIR}${OUT}" @ONLY)
message(STATUS "Installing: $ENV{DESTDIR}${OUT} (Exec=${EXEC})")
# Listed in the install manifest with the files installed by install() rules,
# so that `make uninstall` removes it too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "$ENV{DESTDIR}${OUT}")
