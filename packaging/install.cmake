# What `cmake --install` puts beside the library for builds against it: tavrin.pc and the
# CMake package (find_package(tavrin CONFIG) gives tavrin::tavrin).
include(CMakePackageConfigHelpers)

# tavrin.pc is written at install time so that it names the prefix actually installed into
# (cmake --install --prefix P, or /usr for the packages), with absolute directories.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(tavrin_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(tavrin_pc_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(libdir \"${tavrin_pc_LIBDIR}\")
  set(includedir \"${tavrin_pc_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/tavrin.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin.pc\" @ONLY)
" COMPONENT dev)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(TAVRIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin)
install(EXPORT tavrin-targets NAMESPACE tavrin:: DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(packaging/tavrin-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin-config.cmake INSTALL_DESTINATION ${TAVRIN_CMAKE_DIR})
# The soname changes with the major version only, so any release of the same major serves a
# program that asked for an older one.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/tavrin-config-version.cmake
        DESTINATION ${TAVRIN_CMAKE_DIR} COMPONENT dev)

# The example programs, which build against the installed files alone.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/examples/minimal.c ${CMAKE_CURRENT_SOURCE_DIR}/examples/two_hosts.c
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libtavrin-dev/examples COMPONENT dev)

# Each Debian package carries the licence in its documentation folder, as Debian asks.
set(tavrin_doc_folders runtime libtavrin0 dev libtavrin-dev)
if(TAVRIN_BUILD_FABRIC)
  list(APPEND tavrin_doc_folders fabric tavrin-softfabric)
endif()
if(TARGET tavrin-info)
  list(APPEND tavrin_doc_folders tools tavrin-tools)
endif()
while(tavrin_doc_folders)
  list(POP_FRONT tavrin_doc_folders component package)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()
