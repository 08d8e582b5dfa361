# What `cmake --install` puts in place for hosts: the module with its type library and its entries in the
# package store of the registry, the platform library, the headers a host compiles against, the command-line
# programs, a package configuration so a host project can say find_package(LXCommunicationManager), and a
# pkg-config file. Each file belongs to one install component, which is one Debian package:
#
#   platform  liblxplatform1          the platform library, by its SONAME
#   module    lxcommunicationmanager  the component module, its type library, its registry entries
#   dev       liblxplatform-dev       headers, the link library, the CMake and pkg-config files
#   tools     lxcomm-tools            the programs, their manual pages and bash completions, and the systemd
#                                     template units that rotate a folder's message files
#   python    python3-lxcomm          the Python package (python/CMakeLists.txt)
#
# The packages are made from debian/ (scripts/package runs dpkg-buildpackage), whose build for the prefix
# /usr fixes the administrator's registry store and the multiarch library folder; debian/*.install split
# the installed files as the components do.
# The folders themselves are set in the top-level CMakeLists.txt (the host needs them too).
include(CMakePackageConfigHelpers)

# Folders that installing creates are 0755 whatever the umask: the registry refuses a module, a type library
# or a store below a folder that its group or others may write to.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Installed binaries find the platform library relative to themselves, wherever the prefix lies; in a system
# library folder the dynamic loader finds it by itself, and Debian wants no search path there.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" LX_LIBDIR_IS_SYSTEM)
file(RELATIVE_PATH LX_MODULE_TO_LIBDIR /${LX_MODULE_INSTALL_DIR} /${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH LX_BINDIR_TO_LIBDIR /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
if(LX_LIBDIR_IS_SYSTEM EQUAL -1)
  set_target_properties(CommunicationManager PROPERTIES INSTALL_RPATH "$ORIGIN/${LX_MODULE_TO_LIBDIR}")
endif()

install(TARGETS lxplatform EXPORT LXCommunicationManagerTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform NAMELINK_COMPONENT dev)
install(TARGETS CommunicationManager EXPORT LXCommunicationManagerTargets
  LIBRARY DESTINATION ${LX_MODULE_INSTALL_DIR} COMPONENT module)
install(FILES ${PROJECT_SOURCE_DIR}/CommunicationManager/LXCommunicationManager.idl
  DESTINATION ${LX_MODULE_INSTALL_DIR} COMPONENT module OPTIONAL)

# The module's entries in the package store (DATADIR/lx-registry), as lxregsvr writes them for the installed
# module. The installed library finds that store relative to itself, under whatever prefix it lies.
install(CODE "
  set(LX_REGSVR \"$<TARGET_FILE:lxregsvr>\")
  set(LX_MODULE_FILE \"${LX_MODULE_INSTALL_DIR}/$<TARGET_FILE_NAME:CommunicationManager>\")
  set(LX_STORE_FOLDER \"${CMAKE_INSTALL_DATADIR}/lx-registry\")
  set(LX_SCRATCH_STORE \"${PROJECT_BINARY_DIR}/registry-scratch\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/InstallRegistryEntries.cmake\")
" COMPONENT module)

# The headers a host compiles against: the component's interfaces and identifiers, the component-model
# basics, the simple container and the framework helpers that a host calls, with every header they include.
# The rest of the platform's headers stay private. Installed headers keep their folders (com/, registry/, kap/,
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
  platform/com/Registry.h  # forwards to registry/Registry.h, for hosts built against 1.0
  platform/registry/Registry.h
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
  platform/posix/Trace.h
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
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${LX_INCLUDE_INSTALL_DIR}/${folder} COMPONENT dev)
endforeach()

foreach(tool lxcomm-host lxcomm-peer lxregsvr lxcreate)
  if(TARGET ${tool})
    if(LX_LIBDIR_IS_SYSTEM EQUAL -1)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${LX_BINDIR_TO_LIBDIR}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The rotation units, templates whose instance is a folder. Below /usr they go where the machine's systemd
# looks (/lib/systemd/system on Debian 12); below another prefix, to its lib/systemd/system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_get_variable(LX_SYSTEMD_FOUND_DIR systemd systemdsystemunitdir)
  endif()
endif()
if(NOT LX_SYSTEMD_FOUND_DIR)
  set(LX_SYSTEMD_FOUND_DIR lib/systemd/system)
endif()
set(LX_SYSTEMD_UNIT_DIR "${LX_SYSTEMD_FOUND_DIR}" CACHE STRING "Where the systemd units are installed")
set(LX_INSTALLED_PEER "${CMAKE_INSTALL_FULL_BINDIR}/lxcomm-peer")
configure_file(${PROJECT_SOURCE_DIR}/tools/systemd/lxcomm-rotate@.service.in
  ${CMAKE_CURRENT_BINARY_DIR}/systemd/lxcomm-rotate@.service @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/systemd/lxcomm-rotate@.service
  ${PROJECT_SOURCE_DIR}/tools/systemd/lxcomm-rotate@.timer
  DESTINATION ${LX_SYSTEMD_UNIT_DIR} COMPONENT tools)

install(EXPORT LXCommunicationManagerTargets NAMESPACE LX:: DESTINATION ${LX_CONFIG_INSTALL_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/LXCommunicationManagerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfig.cmake
  INSTALL_DESTINATION ${LX_CONFIG_INSTALL_DIR}
  PATH_VARS LX_MODULE_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/LXCommunicationManagerConfigVersion.cmake
  DESTINATION ${LX_CONFIG_INSTALL_DIR} COMPONENT dev)

# The pkg-config file names the prefix it was configured for and everything else below ${prefix}, so that
# `pkg-config --define-prefix` finds a tree installed under another prefix from the file's own place.
configure_file(${CMAKE_CURRENT_LIST_DIR}/lxcommunicationmanager.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/lxcommunicationmanager.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lxcommunicationmanager.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

# The Python package's distribution metadata, lxcomm-VERSION.dist-info beside the package wherever
# python/CMakeLists.txt installs it, so that importlib.metadata and pip know an installed copy by name and
# version: METADATA from python/pyproject.toml (the fields pip's copy gets), and no RECORD, so that pip
# leaves a copy it did not install to whoever did (dpkg, or cmake --install). The rule is added once
# the whole tree is read, so it runs after the package's own rule; it finds the package's folder among the
# files that rule installed.
function(lx_install_python_metadata)
  if(NOT LX_PYTHON3)
    return()
  endif()
  set(pyproject ${PROJECT_SOURCE_DIR}/python/pyproject.toml)
  set(info ${PROJECT_BINARY_DIR}/python-metadata)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pyproject})
  execute_process(COMMAND ${LX_PYTHON3} -c [=[
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    project = tomllib.load(file)["project"]
fields = [("Metadata-Version", "2.1"), ("Name", project["name"]), ("Version", sys.argv[2]),
          ("Summary", project.get("description")), ("License", project.get("license", {}).get("text")),
          ("Requires-Python", project.get("requires-python"))]
fields += [("Classifier", value) for value in project.get("classifiers", [])]
fields += [("Requires-Dist", value) for value in project.get("dependencies", [])]
readme = project.get("readme", {})
if "text" in readme:
    fields.append(("Description-Content-Type", readme.get("content-type", "text/plain")))
text = "".join("%s: %s\n" % (name, value) for name, value in fields if value)
if "text" in readme:
    text += "\n" + readme["text"] + "\n"
sys.stdout.write(text)
]=] ${pyproject} ${PROJECT_VERSION}
    OUTPUT_VARIABLE metadata RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Reading ${pyproject} with ${LX_PYTHON3} (3.11 or later) failed:\n${errors}")
  endif()
  # Written only when it changes, so that a configure run leaves the installed copy's time alone.
  file(WRITE ${info}/METADATA.new "${metadata}")
  file(COPY_FILE ${info}/METADATA.new ${info}/METADATA ONLY_IF_DIFFERENT)
  install(CODE "
    set(lx_info \"\")
    foreach(lx_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      if(lx_file MATCHES \"^(.*)/lxcomm/__init__\\\\.py$\")
        set(lx_info \"\${CMAKE_MATCH_1}/lxcomm-${PROJECT_VERSION}.dist-info\")
      endif()
    endforeach()
    if(lx_info)
      file(INSTALL \"${info}/METADATA\" DESTINATION \"\${lx_info}\")
    endif()
  " COMPONENT python)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL lx_install_python_metadata)
