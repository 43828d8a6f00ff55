# What `cmake --install` puts into a prefix.
#
# Built on the stand-ins (every platform setting names its stand-in, the
# default): a kit for developing a service on an ordinary machine. The
# library with its SONAME links and header, the platform stand-ins with
# theirs, bootvard, bootvarctl, the man pages, a pkg-config file and a CMake
# package. The stand-ins' headers carry the platform's generic names (mts.h,
# cmi.h, ...), so they go into a folder of their own,
# include/bootvar-platform/, where they cannot clash with other packages'
# headers; mts.pc and the CMake package's platform targets put that folder
# on the include path. The stand-ins themselves lie beside the library, or,
# with BOOTVAR_INSTALL_STAND_INS_DIR, in a folder of their own, as a
# distribution's package has them (debian/README.Debian): there no program
# of the system finds them but those that name the folder in their run path,
# the library and this project's programs, and no library or pkg-config
# file of the platform's own names meets theirs. The library's pkg-config
# file then names the transport itself, with the folder as the run path of
# the programs it builds, and mts.pc lies in that folder too.
#
# Built for another platform: what its root file system needs of this
# project, and nothing else. The library with its SONAME links, its header,
# its man page, and a pkg-config file and a CMake package that link the
# configured platform libraries by name: their SONAMEs or the settings' -l
# flags, never a path of the build machine. No stand-in, no header or pkg-config file of one, no program and
# no unit (the folders of the programs are left out of the install, see
# CMakeLists.txt): the platform's own libraries, which may carry the same
# names, stay as they are.
include(CMakePackageConfigHelpers)

set(BOOTVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bootvar)
set(BOOTVAR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(BOOTVAR_PLATFORM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/bootvar-platform)
set(BOOTVAR_STAND_INS mts bvinfo orlo cmi)
if(IS_ABSOLUTE "${BOOTVAR_INSTALL_STAND_INS_DIR}")
  message(FATAL_ERROR "BOOTVAR_INSTALL_STAND_INS_DIR must be relative to the prefix, "
    "not \"${BOOTVAR_INSTALL_STAND_INS_DIR}\"")
endif()
set(BOOTVAR_STAND_INS_DIR ${CMAKE_INSTALL_LIBDIR})
set(BOOTVAR_STAND_INS_PKGCONFIG_DIR ${BOOTVAR_PKGCONFIG_DIR})
set(bootvar_stand_ins_apart OFF)
if(BOOTVAR_INSTALL_STAND_INS_DIR AND NOT BOOTVAR_INSTALL_STAND_INS_DIR STREQUAL CMAKE_INSTALL_LIBDIR)
  set(BOOTVAR_STAND_INS_DIR ${BOOTVAR_INSTALL_STAND_INS_DIR})
  set(BOOTVAR_STAND_INS_PKGCONFIG_DIR ${BOOTVAR_STAND_INS_DIR}/pkgconfig)
  set(bootvar_stand_ins_apart ON)
endif()

install(TARGETS bootvar EXPORT bootvarTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/bootvar.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/bootvar.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# bootvar_soname_of(OUT ITEM): the name under which the platform library of
# one setting's item is loaded, for a link of -l:<name>: a stand-in's SONAME,
# or the SONAME inside a library file (its file name when it has none).
function(bootvar_soname_of out item)
  if(TARGET "${item}")
    get_target_property(name ${item} OUTPUT_NAME)
    if(NOT name)
      set(name ${item})
    endif()
    get_target_property(soversion ${item} SOVERSION)
    set(${out} lib${name}.so.${soversion} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(soname "${item}" NAME)
  if(CMAKE_READELF)
    execute_process(COMMAND ${CMAKE_READELF} -d "${item}" OUTPUT_VARIABLE dynamic
      ERROR_QUIET RESULT_VARIABLE failed)
    if(NOT failed AND dynamic MATCHES "\\(SONAME\\)[^[]*\\[([^]]+)\\]")
      set(soname ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} ${soname} PARENT_SCOPE)
endfunction()

if(BOOTVAR_ON_STAND_INS)
  # Installed programs and libraries find their libraries by run paths
  # relative to their own folder, in whatever prefix they were installed:
  # the library and the stand-ins, and the stand-ins' folder where it is
  # one of their own.
  file(RELATIVE_PATH bootvar_bin_to_lib
    /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set(bootvar_program_rpath "\$ORIGIN/${bootvar_bin_to_lib}")
  set(bootvar_library_rpath "\$ORIGIN")
  if(bootvar_stand_ins_apart)
    file(RELATIVE_PATH bootvar_bin_to_stand_ins
      /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${BOOTVAR_STAND_INS_DIR})
    file(RELATIVE_PATH bootvar_lib_to_stand_ins
      /prefix/${CMAKE_INSTALL_LIBDIR} /prefix/${BOOTVAR_STAND_INS_DIR})
    set(bootvar_program_rpath "\$ORIGIN/${bootvar_bin_to_stand_ins};${bootvar_program_rpath}")
    set(bootvar_library_rpath "\$ORIGIN/${bootvar_lib_to_stand_ins}")
  endif()
  foreach(target bootvarctl bootvard)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "${bootvar_program_rpath}")
    endif()
  endforeach()
  set_target_properties(bootvar PROPERTIES INSTALL_RPATH "${bootvar_library_rpath}")
  set_target_properties(${BOOTVAR_STAND_INS} PROPERTIES INSTALL_RPATH "\$ORIGIN")

  foreach(lib ${BOOTVAR_STAND_INS})
    target_include_directories(${lib} PUBLIC $<INSTALL_INTERFACE:${BOOTVAR_PLATFORM_INCLUDEDIR}>)
  endforeach()
  install(TARGETS ${BOOTVAR_STAND_INS} EXPORT bootvarTargets
    LIBRARY DESTINATION ${BOOTVAR_STAND_INS_DIR})
  install(FILES
    ${BOOTVAR_PLATFORM_INCLUDE}/mts.h ${BOOTVAR_PLATFORM_INCLUDE}/bvinfo.h
    ${BOOTVAR_PLATFORM_INCLUDE}/orlo_syslog.h ${BOOTVAR_PLATFORM_INCLUDE}/cmi.h
    ${BOOTVAR_PLATFORM_INCLUDE}/mts_capture.h
    DESTINATION ${BOOTVAR_PLATFORM_INCLUDEDIR})
  # The man pages of the programs name the installed files where they are
  # installed.
  foreach(page bootvarctl.1 bootvard.8)
    string(REGEX MATCH "[0-9]$" section ${page})
    install(CODE "
      set(BOOTVAR_MAN_PAGE \"${PROJECT_SOURCE_DIR}/docs/man/${page}\")
      set(BOOTVAR_MAN_SECTION ${section})
      set(BOOTVAR_MAN_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/man\")
      set(BOOTVAR_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
      set(BOOTVAR_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
      set(BOOTVAR_WIRESHARKDIR \"${BOOTVAR_WIRESHARK_DIR}\")
      cmake_policy(PUSH)
      cmake_policy(VERSION ${CMAKE_MINIMUM_REQUIRED_VERSION})
      include(\"${CMAKE_CURRENT_LIST_DIR}/install_man_page.cmake\")
      cmake_policy(POP)")
  endforeach()

  # Every user of the library opens its own MTS queue and receives its
  # replies there, so linking the library brings the transport along:
  # through mts.pc beside bootvar.pc, or, from a folder of the stand-ins'
  # own, where pkg-config does not look, named in bootvar.pc itself with
  # the run path that the program needs to find them.
  set(bootvar_pc_requires "Requires: mts\n")
  set(bootvar_pc_variables "")
  set(bootvar_pc_cflags "")
  set(bootvar_pc_platform "")
  set(bootvar_pc_mts_rpath "")
  if(bootvar_stand_ins_apart)
    set(bootvar_pc_requires "")
    set(bootvar_pc_variables "standinsdir=\${prefix}/${BOOTVAR_STAND_INS_DIR}\n")
    set(bootvar_pc_cflags " -I\${includedir}/bootvar-platform")
    set(bootvar_pc_platform " -L\${standinsdir} -Wl,-rpath,\${standinsdir} -lmts")
    set(bootvar_pc_mts_rpath " -Wl,-rpath,\${libdir}")
  endif()
  set(BOOTVAR_PACKAGE_SAYS "The platform stand-ins it sits on are
# bootvar::mts, bootvar::bvinfo, bootvar::orlo and bootvar::cmi. Linking the
# library brings the transport along: every user of the library opens its
# own MTS queue.")
  set(BOOTVAR_PACKAGE_LINK
    "set_property(TARGET bootvar::bootvar APPEND PROPERTY INTERFACE_LINK_LIBRARIES bootvar::mts)\n")
  set(bootvar_pcs bootvar mts)
else()
  # Linking the library brings along every platform library that it is
  # linked against, by name, so that a program's link finds what the
  # library needs; a library left to the program is the program's to link.
  # The settings' folders and paths are those of the build machine (a
  # sysroot, a home folder), not of the target: a library file is named by
  # its SONAME, -L folders and flags that carry a path stay out of the
  # installed files, and a program finds the platform libraries in the
  # installed prefix's library folder or where its own link looks.
  set(bootvar_platform_link)
  set(bootvar_left_out)
  foreach(item IN LISTS BOOTVAR_PLATFORM_LINK)
    if(item MATCHES "^-L" OR (item MATCHES "^-" AND item MATCHES "/"))
      list(APPEND bootvar_left_out "${item}")
    elseif(item MATCHES "^-")
      list(APPEND bootvar_platform_link "${item}")
    else()
      bootvar_soname_of(soname "${item}")
      list(APPEND bootvar_platform_link "-l:${soname}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES bootvar_platform_link)
  if(bootvar_left_out)
    list(JOIN bootvar_left_out " " bootvar_left_out)
    message(STATUS "bootvar.pc and the CMake package leave out the build machine's paths: ${bootvar_left_out}")
  endif()
  set(bootvar_pc_requires "")
  set(bootvar_pc_variables "")
  set(bootvar_pc_cflags "")
  list(JOIN bootvar_platform_link " " bootvar_pc_platform)
  if(bootvar_pc_platform)
    string(PREPEND bootvar_pc_platform " ")
  endif()
  set(BOOTVAR_PACKAGE_SAYS "Linking it links the platform
# libraries that the library was built against, as the build named them.")
  set(BOOTVAR_PACKAGE_LINK "")
  if(bootvar_platform_link)
    set(items "")
    foreach(item IN LISTS bootvar_platform_link)
      string(APPEND items " \"${item}\"")
    endforeach()
    # The platform libraries are looked for in the prefix's library folder
    # too, as bootvar.pc's -L${libdir} has it.
    set(BOOTVAR_PACKAGE_LINK
      "set_property(TARGET bootvar::bootvar APPEND PROPERTY INTERFACE_LINK_LIBRARIES${items})
set_property(TARGET bootvar::bootvar APPEND PROPERTY INTERFACE_LINK_DIRECTORIES
  \"\${PACKAGE_PREFIX_DIR}/${CMAKE_INSTALL_LIBDIR}\")\n")
  endif()
  set(bootvar_pcs bootvar)
endif()

# CMake package: find_package(bootvar) gives bootvar::bootvar, and on the
# stand-ins the platform libraries as bootvar::mts, bootvar::bvinfo,
# bootvar::orlo and bootvar::cmi.
install(EXPORT bootvarTargets NAMESPACE bootvar:: DESTINATION ${BOOTVAR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/bootvarConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/bootvarConfig.cmake INSTALL_DESTINATION ${BOOTVAR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/bootvarConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bootvarConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/bootvarConfigVersion.cmake DESTINATION ${BOOTVAR_CMAKE_DIR})

# pkg-config files, relocatable: the prefix is found from the file's place,
# so that an installed prefix can be moved whole. A distribution's package,
# whose prefix never moves, writes it out instead, and so do the flags that
# pkg-config gives (-I/usr/include/..., not a path through the pkgconfig
# folder).
option(BOOTVAR_PKGCONFIG_RELOCATABLE
  "pkg-config files that find the prefix from their own place (OFF: CMAKE_INSTALL_PREFIX written out)" ON)
set(bootvar_pc_dir_bootvar ${BOOTVAR_PKGCONFIG_DIR})
set(bootvar_pc_dir_mts ${BOOTVAR_STAND_INS_PKGCONFIG_DIR})
foreach(pc ${bootvar_pcs})
  file(RELATIVE_PATH bootvar_pc_to_prefix /prefix/${bootvar_pc_dir_${pc}} /prefix)
  string(REGEX REPLACE "/$" "" bootvar_pc_to_prefix "${bootvar_pc_to_prefix}")
  set(bootvar_pc_prefix "\${pcfiledir}/${bootvar_pc_to_prefix}")
  if(NOT BOOTVAR_PKGCONFIG_RELOCATABLE)
    set(bootvar_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${bootvar_pc_dir_${pc}})
endforeach()
