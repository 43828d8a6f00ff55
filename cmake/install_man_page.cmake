# Installs one man page with the folders of the installation written out
# where the page names them (@PREFIX@, @DATADIR@, @WIRESHARKDIR@). It runs
# at install time, so that the folders are those of this install, `cmake
# --install --prefix` and DESTDIR included. Given BOOTVAR_MAN_PAGE (the
# page's source), BOOTVAR_MAN_SECTION, BOOTVAR_MAN_STAGE (a folder of the
# build) and the install folders BOOTVAR_MANDIR, BOOTVAR_DATADIR and
# BOOTVAR_WIRESHARKDIR (the dissector's), relative to the prefix or
# absolute. Run under the project's policies ("@DATADIR@" is a text, not a
# variable reference).
foreach(dir MANDIR DATADIR WIRESHARKDIR)
  if(IS_ABSOLUTE "${BOOTVAR_${dir}}")
    set(${dir} "${BOOTVAR_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${BOOTVAR_${dir}}")
  endif()
endforeach()
# A dash in a path is a minus sign to roff, so that the path can be copied.
foreach(dir PREFIX DATADIR WIRESHARKDIR)
  if(dir STREQUAL "PREFIX")
    set(path "${CMAKE_INSTALL_PREFIX}")
  else()
    set(path "${${dir}}")
  endif()
  string(REPLACE "-" "\\-" roff_${dir} "${path}")
endforeach()

file(READ "${BOOTVAR_MAN_PAGE}" page)
string(REPLACE "@PREFIX@" "${roff_PREFIX}" page "${page}")
string(REPLACE "@DATADIR@" "${roff_DATADIR}" page "${page}")
string(REPLACE "@WIRESHARKDIR@" "${roff_WIRESHARKDIR}" page "${page}")
# Staged under a name of this destination, so that installs into other
# prefixes at the same time do not meet.
get_filename_component(name "${BOOTVAR_MAN_PAGE}" NAME)
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${BOOTVAR_MAN_STAGE}/${destination}/${name}")
file(WRITE "${staged}" "${page}")
file(INSTALL DESTINATION "${MANDIR}/man${BOOTVAR_MAN_SECTION}" TYPE FILE FILES "${staged}")
