# Debian packages (scripts/package): libtavrin0 (the shared library), libtavrin-dev (header,
# development link, tavrin.pc, CMake package, man pages), tavrin-softfabric (the software
# fabric, in a private folder) and tavrin-tools (the command-line tools, when built). Each
# install component is one package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tavrin maintainers <tavrin-maintainers@invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Written by hand: the verbs libraries are opened with dlopen, which no dependency tool sees,
# and the C and C++ runtimes are pinned to the oldest versions whose symbols the library uses
# (scripts/package checks that against the built library).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(TAVRIN_DEB_RUNTIME_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1 (>= 3.0)")
set(TAVRIN_DEB_EXACT "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

get_cmake_property(CPACK_COMPONENTS_ALL COMPONENTS)
list(REMOVE_ITEM CPACK_COMPONENTS_ALL Unspecified)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavrin0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${TAVRIN_DEB_RUNTIME_DEPENDS}")
# Recommends, not Depends: without them the library still loads and every tavrin_init fails
# with a message that names rdma-core, and hosts on the software fabric need neither. apt
# installs recommended packages by default.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "libibverbs1, ibverbs-providers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "tavrin-softfabric")
# The symbols file (one line per export and version node), shlibs for tools that read only
# that, and the ldconfig trigger; CPack's own shlibs generation works per build, not per
# package, and would claim the fabric's libibverbs.so.1 for tavrin-softfabric.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libtavrin0/symbols
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libtavrin0/shlibs
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/libtavrin0/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "one-sided RDMA writes between hosts over mlx5 DC (shared library)
tavrin moves data between the memories of cooperating hosts by one-sided RDMA
over the mlx5 Dynamically Connected transport: registered buffers, peers,
notified and plain writes under per-peer credits and byte windows, completion
notices and one event-loop thread per NIC. The verbs libraries of rdma-core are
loaded at run time.

This package holds the shared library libtavrin.so.0.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtavrin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtavrin0 (= ${TAVRIN_DEB_EXACT})")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "pkgconf | pkg-config, tavrin-softfabric")
set(CPACK_COMPONENT_DEV_DESCRIPTION "one-sided RDMA writes between hosts over mlx5 DC (development files)
The C header tavrin.h, the libtavrin.so development link, the pkg-config file
tavrin.pc, the CMake package (find_package(tavrin) gives tavrin::tavrin) and the
API reference as man pages (tavrin(7) and one page per function) and the
example programs.")

set(CPACK_DEBIAN_FABRIC_PACKAGE_NAME tavrin-softfabric)
set(CPACK_DEBIAN_FABRIC_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FABRIC_PACKAGE_DEPENDS "${TAVRIN_DEB_RUNTIME_DEPENDS}")
set(CPACK_COMPONENT_FABRIC_DESCRIPTION "software DC fabric for running tavrin without RDMA hardware
Stand-in libibverbs.so.1 and libmlx5.so.1 that emulate mlx5 devices with DC
support within one process and between processes of one user on one machine.
They live in a private folder, never on the system library path: a program runs
on them with LD_LIBRARY_PATH=${CMAKE_INSTALL_FULL_LIBDIR}/tavrin/softfabric.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME tavrin-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# libssl3 for libcrypto: tavrin-perf's two ends prove that they hold one access key by an HMAC.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libtavrin0 (= ${TAVRIN_DEB_EXACT}), ${TAVRIN_DEB_RUNTIME_DEPENDS}, libssl3 (>= 3.0.0)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tools of tavrin
Programs built on libtavrin.so.0 for looking at a node's NICs and measuring
write rates.")

include(CPack)
