# What `cmake --install` puts in place for hosts: the module with its type library, the platform library,
# the headers a host compiles against, the command-line programs, a package configuration so a host project
# can say find_package(LXCommunicationManager), and a pkg-config file. CPack makes a Debian package and a
# tarball of the same (`cpack` in the build folder).
# The folders themselves are set in the top-level CMakeLists.txt (the host needs them too).
include(CMakePackageConfigHelpers)

# Installed binaries find the platform library relative to themselves, wherever the prefix lies.
file(RELATIVE_PATH LX_MODULE_TO_LIBDIR /${LX_MODULE_INSTALL_DIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH LX_BINDIR_TO_LIBDIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(CommunicationManager PROPERTIES INSTALL_RPATH "$ORIGIN/${LX_MODULE_TO_LIBDIR}")

install(TARGETS lxplatform EXPORT LXCommunicationManagerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS CommunicationManager EXPORT LXCommunicationManagerTargets
  LIBRARY DESTINATION ${LX_MODULE_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/CommunicationManager/LXCommunicationManager.idl
  DESTINATION ${LX_MODULE_INSTALL_DIR} OPTIONAL)

# The headers a host compiles against: the component's interfaces and identifiers, the component-model
# basics, the simple container and the framework helpers that a host calls, with every header they include.
# The rest of the platform's headers stay private. Installed headers keep their folders (com/, kap/,
# container/, CommunicationManager/) so includes read the same inside and outside the tree.
set(LX_HOST_HEADERS
  CommunicationManager/LXCommunicationEventsSink.h
  CommunicationManager/LXCommunicationManager.h
  platform/com/Com.h
  platform/container/SimpleContainer.h
  platform/kap/KapBSTR.h
  platform/kap/KapComPtr.h
  platform/kap/KapShutdownCaller.h)
# The headers a component and the programs are built from: the framework that the module (CommunicationManager/),
# the programs in tools/ and their kind use from the platform library. What these and the host headers declare
# is the library's ABI (platform/liblxplatform.map); the rest is hidden in it.
set(LX_FRAMEWORK_HEADERS
  platform/com/AsciiText.h
  platform/com/Registry.h
  platform/container/ContainerRootConsumer.h
  platform/kap/CKapFactoryData.h
  platform/kap/CKapUnknown.h
  platform/kap/IKapDispatchImpl.h
  platform/kap/KapActivation.h
  platform/kap/KapClock.h
  platform/kap/KapFormat.h
  platform/kap/KapGuard.h
  platform/kap/KapResult.h
  platform/osk/OskExports.h
  platform/posix/FileWatch.h
  platform/posix/PosixFile.h
  platform/xpcom/nsComponentManager.h
  platform/xpcom/nsModule.h)

# Adds to the list named `headers` (paths from the source folder) every header they include, transitively.
# An include is looked up under platform/, then from the source folder.
function(lx_add_included_headers headers)
  set(pending ${${headers}})
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    list(APPEND found ${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" name "${line}")
      if(EXISTS ${PROJECT_SOURCE_DIR}/platform/${name})
        list(APPEND pending platform/${name})
      elseif(EXISTS ${PROJECT_SOURCE_DIR}/${name})
        list(APPEND pending ${name})
      else()
        message(FATAL_ERROR "${header} includes ${name}, which is not in the tree")
      endif()
    endforeach()
  endwhile()
  set(${headers} ${found} PARENT_SCOPE)
endfunction()
# Every installed header, once: the platform's public face (the ABI check reads it too).
set(LX_INSTALLED_HEADERS ${LX_HOST_HEADERS} ${LX_FRAMEWORK_HEADERS})
lx_add_included_headers(LX_INSTALLED_HEADERS)
foreach(header IN LISTS LX_INSTALLED_HEADERS)
  string(REGEX REPLACE "^platform/" "" relative ${header})
  get_filename_component(folder ${relative} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${LX_INCLUDE_INSTALL_DIR}/${folder})
endforeach()

foreach(tool lxcomm-host lxcomm-peer lxregsvr lxcreate)
  if(TARGET ${tool})
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${LX_BINDIR_TO_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT LXCommunicationManagerTargets NAMESPACE LX:: DESTINATION ${LX_CONFIG_INSTALL_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LXCommunicationManagerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfig.cmake
  INSTALL_DESTINATION ${LX_CONFIG_INSTALL_DIR}
  PATH_VARS LX_MODULE_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfigVersion.cmake
  DESTINATION ${LX_CONFIG_INSTALL_DIR})

# pkg-config finds the prefix from the file's own place, so an installed tree can be moved.
set(LX_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH LX_PC_TO_PREFIX /${LX_PKGCONFIG_INSTALL_DIR} /)
string(REGEX REPLACE "/$" "" LX_PC_TO_PREFIX "${LX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lxcommunicationmanager.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/lxcommunicationmanager.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lxcommunicationmanager.pc DESTINATION ${LX_PKGCONFIG_INSTALL_DIR})

# Packages: a Debian package installing under /usr, and a tarball of the same tree.
set(CPACK_PACKAGE_NAME lxcommunicationmanager)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "CommunicationManager maintainers <lxcomm@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Message channel between two processes through a shared folder: component module, platform library, programs")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# Dependencies on the system's libraries come from what the binaries link; the platform library is our own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/platform)
include(CPack)
