# Install-time step: writes the systemd user units with the paths of the prefix being installed to
# and installs them. It runs at install time rather than at configure time because `cmake --install
# --prefix` and packaging choose the prefix only then, and a unit must name the files that were
# installed with it. DESTDIR stays out of the paths; file(INSTALL) honours it.
#
# Set by the install code before this runs: KESTROLD_UNIT_SOURCES (the .in templates),
# KESTROLD_UNIT_BINARY_DIR (where the written units go), KESTROLD_BINDIR and KESTROLD_DATADIR (as
# GNUInstallDirs gives them, relative to the prefix or absolute).

foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${KESTROLD_${dir}}")
    set(CMAKE_INSTALL_FULL_${dir} "${KESTROLD_${dir}}")
  else()
    set(CMAKE_INSTALL_FULL_${dir} "${CMAKE_INSTALL_PREFIX}/${KESTROLD_${dir}}")
  endif()
endforeach()

# One directory per destination, so that installs of one build to two places at once cannot hand
# each other their units.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(written "${KESTROLD_UNIT_BINARY_DIR}/${destination}")
foreach(template IN LISTS KESTROLD_UNIT_SOURCES)
  get_filename_component(unit "${template}" NAME_WLE)
  configure_file("${template}" "${written}/${unit}" @ONLY)
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/user" TYPE FILE
       FILES "${written}/${unit}")
endforeach()
