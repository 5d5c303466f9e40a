# What `cmake --install` puts on a device's image or into a firmware build's
# staging folder (DESTDIR): the three libraries, the public header, the
# platform interfaces that a device's own platform libraries implement, the
# manual pages, a pkg-config file and a CMake package. Every installed path
# is relative to the prefix or computed from the file's own place, so a
# staged tree can be used where it lies.
include(CMakePackageConfigHelpers)

set(VELDIR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/veldir)
set(VELDIR_PLATFORM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/veldir/platform)

# The platform targets name their headers' folder in the source tree; the
# installed targets name the installed copies instead.
foreach(target veldir_platform veldir_upnp)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
    "$<BUILD_INTERFACE:${dirs}>;$<INSTALL_INTERFACE:${VELDIR_PLATFORM_INCLUDEDIR}>")
endforeach()
set_target_properties(veldir_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(veldir_upnp PROPERTIES EXPORT_NAME upnp)

install(TARGETS veldir veldir_platform veldir_upnp EXPORT veldirTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/veldir.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/platform/upnpapi.h ${PROJECT_SOURCE_DIR}/platform/minixml.h
              ${PROJECT_SOURCE_DIR}/platform/slab.h ${PROJECT_SOURCE_DIR}/platform/nbase.h
        DESTINATION ${VELDIR_PLATFORM_INCLUDEDIR})

# find_package(veldir): veldir::veldir, and the platform libraries it runs
# on as veldir::platform and veldir::upnp.
install(EXPORT veldirTargets NAMESPACE veldir:: DESTINATION ${VELDIR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/veldirConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veldirConfig.cmake INSTALL_DESTINATION ${VELDIR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veldirConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldirConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/veldirConfigVersion.cmake
        DESTINATION ${VELDIR_CMAKE_DIR})

# The manual pages: section 3 for the functions and records, veldir(1).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR})
if(VELDIR_TOOLS AND NOT VELDIR_FUZZ)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/man/man1 DESTINATION ${CMAKE_INSTALL_MANDIR})
endif()

# pkg-config: written when installing, so that it names the prefix installed
# into (`cmake --install --prefix` included), never the build's folders. A
# staged tree is read with PKG_CONFIG_SYSROOT_DIR, as firmware builds do.
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
  set(includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(version \"${PROJECT_VERSION}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/veldir.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/veldir.pc\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldir.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
