# The Debian packages, one per install component (see cmake/Install.cmake), made by CPack: `cpack` in a build
# configured for the prefix /usr, which scripts/package does. Only such a build makes them: the
# administrator's registry store /etc/lx-registry, which the package leaves to the administrator (it ships
# no maintainer scripts, and nothing writes its package store /usr/share/lx-registry but dpkg), and the
# multiarch library folder are fixed when the build is configured. Each package carries its copyright
# and changelog; binaries are stripped, their debugging symbols going to -dbgsym packages; dependencies on
# the system's libraries come from dpkg-shlibdeps, those between the packages from the components'.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  return()
endif()

set(CPACK_PACKAGE_NAME lxcommunicationmanager)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "CommunicationManager maintainers <lxcomm@example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE lxcommunicationmanager)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Component, package name, section, and description (the synopsis line, then the extended description).
set(LX_DEBIAN_COMPONENTS platform module dev tools python)
set(CPACK_COMPONENTS_ALL ${LX_DEBIAN_COMPONENTS})
set(LX_DEBIAN_platform liblxplatform1 libs
"platform library of the CommunicationManager component
The shared library that CommunicationManager's component module, its
programs and the hosts that load the module link: component-model types,
type libraries and dispatch by name, the container framework, the registry
store and the file watches, each once in a process.")
set(LX_DEBIAN_module lxcommunicationmanager libs
"message channel between two processes through a shared folder
CommunicationManager is a loadable component module that gives the server
side of an application a channel of short text messages with its
counterpart process, through two append-only text files in a folder both
can reach. Hosts create it through its class object or by its program
identifier and call it directly or by name.
.
This package holds the module, its type library and its entries in the
package store of the registry, /usr/share/lx-registry.")
set(LX_DEBIAN_dev liblxplatform-dev libdevel
"development files for CommunicationManager hosts
The headers a host of the CommunicationManager component compiles against,
the link library of the platform library, and the CMake package
configuration and pkg-config file that find them and the module.")
set(LX_DEBIAN_tools lxcomm-tools utils
"programs to run and test the CommunicationManager component
lxcomm-host runs the component on the message files of a folder,
lxcomm-peer plays its counterpart, lxregsvr registers a component module in
the registry store and lxcreate creates a registered component by its
program identifier, as a host would. The systemd template units
lxcomm-rotate@.service and .timer rotate a folder's message files.")
set(LX_DEBIAN_python python3-lxcomm python
"Python client of the CommunicationManager component
The lxcomm package calls the CommunicationManager component by name from
Python 3, with event handlers and asyncio support, and plays the
counterpart side of the message channel.")

# Every package's copyright file and changelog, as Debian places them. The version is the project's and the
# packages are native, so the changelog is changelog.gz, compressed as Debian does (gzip -9n).
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS LX_DEBIAN_COMPONENTS)
  list(GET LX_DEBIAN_${component} 0 package)
  list(GET LX_DEBIAN_${component} 1 section)
  list(GET LX_DEBIAN_${component} 2 description)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${COMPONENT}_DESCRIPTION "${description}")
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# The platform library: a shlibs file for the packages that link it, and ldconfig by trigger, not by
# maintainer scripts (debian/MendPackages.cmake takes out those CPack adds).
set(CPACK_DEBIAN_PLATFORM_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_LX_LIBRARY_PACKAGE liblxplatform1)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/MendPackages.cmake)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS python3)

include(CPack)
# The development files need the module too: the CMake package's targets name its file (LX::CommunicationManager)
# and find_package fails without it. The programs need it: lxcomm-host loads the module installed beside it.
cpack_add_component(platform)
cpack_add_component(module DEPENDS platform)
cpack_add_component(dev DEPENDS platform module)
cpack_add_component(tools DEPENDS platform module)
cpack_add_component(python DEPENDS platform module)
