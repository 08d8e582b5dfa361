# What `cmake --install` puts in place for hosts: the module with its type library, the platform library,
# the headers a host compiles against, the command-line programs, and a package configuration so a host
# project can say find_package(LXCommunicationManager).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LX_MODULE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/CommunicationManager)
set(LX_INCLUDE_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/lx)
set(LX_CONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LXCommunicationManager)

# Installed binaries find the platform library relative to themselves, wherever the prefix lies.
file(RELATIVE_PATH LX_MODULE_TO_LIBDIR /${LX_MODULE_INSTALL_DIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH LX_BINDIR_TO_LIBDIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(CommunicationManager PROPERTIES INSTALL_RPATH "$ORIGIN/${LX_MODULE_TO_LIBDIR}")
# The host looks for the module where this layout puts it, relative to its own folder.
file(RELATIVE_PATH LX_BINDIR_TO_MODULE /${CMAKE_INSTALL_BINDIR} /${LX_MODULE_INSTALL_DIR})
target_compile_definitions(lxcomm-host PRIVATE
  LX_HOST_MODULE_RELATIVE_INSTALL="${LX_BINDIR_TO_MODULE}/$<TARGET_FILE_NAME:CommunicationManager>")

install(TARGETS lxplatform EXPORT LXCommunicationManagerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS CommunicationManager EXPORT LXCommunicationManagerTargets
  LIBRARY DESTINATION ${LX_MODULE_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/CommunicationManager/LXCommunicationManager.idl
  DESTINATION ${LX_MODULE_INSTALL_DIR} OPTIONAL)

# The platform's headers keep their folders (com/, kap/, container/, osk/, xpcom/) so includes read the same
# inside and outside the tree; the component's public header goes beside them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/ DESTINATION ${LX_INCLUDE_INSTALL_DIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/CommunicationManager/LXCommunicationManager.h
  DESTINATION ${LX_INCLUDE_INSTALL_DIR}/CommunicationManager)

foreach(tool lxcomm-host lxcomm-peer lxregsvr)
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
