# Installation: the library with its header, pkg-config file and CMake package; the platform
# library with its C event header; the console, the simulated driver (also as the driver file under the
# system directory); the documents and man pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(brevonix-unitsim brevonix-console brevonix-cli brevonix-modbusd PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

install(TARGETS brevonix brevonix-platform EXPORT BrevonixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The C headers are the installed edge; the platform's C++ headers stay private to the build.
install(FILES platform/include/brevonix_events.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS brevonix-console brevonix-unitsim brevonix-cli brevonix-modbusd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES cli/completion/brevonix DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(PROGRAMS $<TARGET_FILE:brevonix-unitsim>
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/brevonix/drivers RENAME brevonix.sys)

install(EXPORT BrevonixTargets NAMESPACE Brevonix:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Brevonix)
configure_package_config_file(cmake/BrevonixConfig.cmake.in ${CMAKE_BINARY_DIR}/BrevonixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Brevonix)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BrevonixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/BrevonixConfig.cmake ${CMAKE_BINARY_DIR}/BrevonixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Brevonix)

# Relocatable: the prefix is found from where the .pc file lies.
file(RELATIVE_PATH BREVONIX_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" BREVONIX_PC_TO_PREFIX "${BREVONIX_PC_TO_PREFIX}")
configure_file(cmake/brevonix.pc.in ${CMAKE_BINARY_DIR}/brevonix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/brevonix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES docs/man/brevonix-unitsim.1 docs/man/brevonix-console.1 docs/man/brevonix.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/man/brevonix-modbusd.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 RENAME brevonix-modbusd.8)
install(FILES docs/systemd/brevonix-unitsim.service docs/systemd/brevonix-modbusd.service
  DESTINATION ${CMAKE_INSTALL_DATADIR}/brevonix/systemd)
