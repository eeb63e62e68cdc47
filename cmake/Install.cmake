# Installation: the library with its header, pkg-config file and CMake package; the platform
# library with its C event header; the console, the simulated driver (also as the driver file under the
# system directory); the documents and man pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(${BREVONIX_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS brevonix brevonix-platform EXPORT BrevonixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The C headers are the installed edge; the platform's C++ headers stay private to the build.
install(FILES platform/include/brevonix_events.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS ${BREVONIX_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(BREVONIX_BUILD_CLI)
  install(FILES cli/completion/brevonix DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()
# The driver's file, whose version the library reports: a link to the installed simulated driver.
file(RELATIVE_PATH BREVONIX_DRIVER_LINK "/${CMAKE_INSTALL_LIBDIR}/brevonix/drivers"
     "/${CMAKE_INSTALL_BINDIR}/brevonix-unitsim")
install(CODE "
  set(drivers \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/brevonix/drivers\")
  file(MAKE_DIRECTORY \"\${drivers}\")
  message(STATUS \"Installing: \${drivers}/brevonix.sys -> ${BREVONIX_DRIVER_LINK}\")
  file(CREATE_LINK \"${BREVONIX_DRIVER_LINK}\" \"\${drivers}/brevonix.sys\" SYMBOLIC)
")

install(EXPORT BrevonixTargets NAMESPACE Brevonix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Brevonix)
configure_package_config_file(cmake/BrevonixConfig.cmake.in ${CMAKE_BINARY_DIR}/BrevonixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Brevonix)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BrevonixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/BrevonixConfig.cmake ${CMAKE_BINARY_DIR}/BrevonixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Brevonix)

# Relocatable: the prefix is found from where the .pc file lies. Programs built against any
# prefix but /usr get a run path to its libraries; under /usr the loader finds them by itself,
# so that file is written without one (the prefix is chosen when installing, so is the file).
file(RELATIVE_PATH BREVONIX_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" BREVONIX_PC_TO_PREFIX "${BREVONIX_PC_TO_PREFIX}")
set(BREVONIX_PC_RPATH " -Wl,-rpath,\${libdir}")
configure_file(cmake/brevonix.pc.in ${CMAKE_BINARY_DIR}/brevonix.pc @ONLY)
set(BREVONIX_PC_RPATH "")
configure_file(cmake/brevonix.pc.in ${CMAKE_BINARY_DIR}/pkgconfig-usr/brevonix.pc @ONLY)
install(CODE "
  set(pc \"${CMAKE_BINARY_DIR}/brevonix.pc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(pc \"${CMAKE_BINARY_DIR}/pkgconfig-usr/brevonix.pc\")
  endif()
  file(INSTALL \"\${pc}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
")

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md" PATTERN "*.png"
  PATTERN man EXCLUDE PATTERN man3 EXCLUDE)
set(BREVONIX_MAN_SECTIONS ${BREVONIX_MAN_DIR}/man1 ${BREVONIX_MAN_DIR}/man3)
if(BREVONIX_BUILD_GATEWAY OR BREVONIX_BUILD_MQTT OR BREVONIX_BUILD_WEB)  # the daemons' pages
  list(APPEND BREVONIX_MAN_SECTIONS ${BREVONIX_MAN_DIR}/man8)
endif()
install(DIRECTORY ${BREVONIX_MAN_SECTIONS} DESTINATION ${CMAKE_INSTALL_MANDIR})
# The examples, with their CMake project that builds them against this installation.
install(FILES examples/CMakeLists.txt examples/first_unit.c examples/watch_events.c
  examples/trigger_events.cpp DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The services: units written with this installation's paths, the account and group, and the
# station namespace made at boot. Under /usr they go where systemd's own files are; under any
# other prefix below it (systemd reads /usr/local/lib/systemd/system too).
find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
  pkg_get_variable(systemd_sysusers_dir systemd sysusersdir)
  pkg_get_variable(systemd_tmpfiles_dir systemd tmpfilesdir)
endif()
foreach(kind unit sysusers tmpfiles)
  set(relative_dir lib/systemd/system)
  if(NOT kind STREQUAL "unit")
    set(relative_dir lib/${kind}.d)
  endif()
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND systemd_${kind}_dir)
    set(relative_dir ${systemd_${kind}_dir})
  endif()
  string(TOUPPER ${kind} upper)
  set(BREVONIX_SYSTEMD_${upper}_DIR ${relative_dir} CACHE STRING "Where the ${kind} files are installed")
endforeach()
# The units are written when installing, so that they name the prefix given to cmake --install.
set(BREVONIX_SERVICES brevonix-unitsim.service)
foreach(daemon brevonix-modbusd brevonix-mqtt)
  if(daemon IN_LIST BREVONIX_PROGRAMS)
    list(APPEND BREVONIX_SERVICES ${daemon}.service)
  endif()
endforeach()
if(BREVONIX_BUILD_WEB)
  list(APPEND BREVONIX_SERVICES brevonix-web.service)
endif()
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(dir \"${BREVONIX_SYSTEMD_UNIT_DIR}\")
  if(NOT IS_ABSOLUTE \"\${dir}\")
    set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
  endif()
  foreach(unit ${BREVONIX_SERVICES})
    message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/\${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/systemd/\${unit}.in\" \"\$ENV{DESTDIR}\${dir}/\${unit}\" @ONLY)
  endforeach()
")
install(FILES systemd/brevonix.sysusers DESTINATION ${BREVONIX_SYSTEMD_SYSUSERS_DIR} RENAME brevonix.conf)
install(FILES systemd/brevonix.tmpfiles DESTINATION ${BREVONIX_SYSTEMD_TMPFILES_DIR} RENAME brevonix.conf)
