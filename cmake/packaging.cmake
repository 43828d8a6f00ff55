# What `cmake --install` puts into a prefix: the library with its SONAME
# links and header, the platform stand-ins with theirs, the service, the
# tool, their man pages, a pkg-config file and a CMake package.
#
# The stand-ins' headers carry the platform's generic names (mts.h, cmi.h,
# ...), so they go into a folder of their own, include/bootvar-platform/,
# where they cannot clash with other packages' headers; mts.pc and the CMake
# package's platform targets put that folder on the include path.
include(CMakePackageConfigHelpers)

set(BOOTVAR_PLATFORM_LIBS mts bvinfo orlo cmi)
set(BOOTVAR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bootvar)
set(BOOTVAR_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(BOOTVAR_PLATFORM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/bootvar-platform)

# Installed programs and libraries find their libraries beside them, in
# whatever prefix they were installed.
file(RELATIVE_PATH bootvar_bin_to_lib
  /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
foreach(target bootvarctl bootvard)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${bootvar_bin_to_lib}")
  endif()
endforeach()
set_target_properties(bootvar ${BOOTVAR_PLATFORM_LIBS} PROPERTIES INSTALL_RPATH "\$ORIGIN")

foreach(lib ${BOOTVAR_PLATFORM_LIBS})
  target_include_directories(${lib} PUBLIC $<INSTALL_INTERFACE:${BOOTVAR_PLATFORM_INCLUDEDIR}>)
endforeach()

install(TARGETS bootvar ${BOOTVAR_PLATFORM_LIBS} EXPORT bootvarTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/bootvar.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
  ${BOOTVAR_PLATFORM_INCLUDE}/mts.h ${BOOTVAR_PLATFORM_INCLUDE}/bvinfo.h
  ${BOOTVAR_PLATFORM_INCLUDE}/orlo_syslog.h ${BOOTVAR_PLATFORM_INCLUDE}/cmi.h
  ${BOOTVAR_PLATFORM_INCLUDE}/mts_capture.h
  DESTINATION ${BOOTVAR_PLATFORM_INCLUDEDIR})

# CMake package: find_package(bootvar) gives bootvar::bootvar and the
# platform libraries as bootvar::mts, bootvar::bvinfo, bootvar::orlo and
# bootvar::cmi.
install(EXPORT bootvarTargets NAMESPACE bootvar:: DESTINATION ${BOOTVAR_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/bootvarConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/bootvarConfig.cmake INSTALL_DESTINATION ${BOOTVAR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/bootvarConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bootvarConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/bootvarConfigVersion.cmake DESTINATION ${BOOTVAR_CMAKE_DIR})

# pkg-config files, relocatable: the prefix is found from the file's place.
file(RELATIVE_PATH bootvar_pc_to_prefix /prefix/${BOOTVAR_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" bootvar_pc_to_prefix "${bootvar_pc_to_prefix}")
foreach(pc bootvar mts)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${BOOTVAR_PKGCONFIG_DIR})
endforeach()

# The man pages name the installed files where they are installed.
foreach(page bootvarctl.1 bootvard.8)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(CODE "
    set(BOOTVAR_MAN_PAGE \"${PROJECT_SOURCE_DIR}/docs/man/${page}\")
    set(BOOTVAR_MAN_SECTION ${section})
    set(BOOTVAR_MAN_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/man\")
    set(BOOTVAR_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
    set(BOOTVAR_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    cmake_policy(PUSH)
    cmake_policy(VERSION ${CMAKE_MINIMUM_REQUIRED_VERSION})
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_man_page.cmake\")
    cmake_policy(POP)")
endforeach()
