# Debian packages made from the install rules by cpack -G DEB (scripts/package configures
# a build folder with the prefix /usr and runs it): torvane from the "server" part,
# libcorvanode-dev from the "dev" part.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "torvane <dev@torvane.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME torvane)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "host file server of a corvanode processor network
torvane resets and boots the root processor of a corvanode network over its
link, then serves the requests of the program running on the network: host
files, standard streams, keys, environment, clock, host commands and its
command line.
.
This package holds torvane, the simulated root processor corvanode-sim, their
manual pages, documents and examples, and the systemd units that serve a
board from a socket of its own, confined to the board's folder. Nothing is
enabled.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcorvanode-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "corvanode library, headers and network program runtime
The far end of a corvanode link as a static C++ library with its headers and
a CMake package (find_package(corvanode)), for an emulator or an adapter of
your own, and the C runtime that programs for the network's processors build
from its sources.")

# Each package's copyright and changelog, and the manual pages compressed, laid into
# the staged files before they are packed.
set(CPACK_TORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_TORVANE_VERSION ${PROJECT_VERSION})
set(CPACK_TORVANE_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/stage.cmake)
include(CPack)
