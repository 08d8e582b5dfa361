# Installs the module's entries in the package store of the registry exactly as lxregsvr writes them for the
# installed module: the built lxregsvr (LX_REGSVR) registers the module just installed
# (LX_MODULE_FILE, under the prefix) into a scratch store (LX_SCRATCH_STORE), and the entries are installed
# from there into LX_STORE_FOLDER under the prefix. When installing into a staging root (DESTDIR, where dh_auto_install
# installs), the paths the entries hold are those of the staged module, so the staging root is taken out of
# them. Entries are installed 0644 in folders 0755, as lxregsvr --system makes them: the store trusts them
# when root owns them, as it does after dpkg installs them. lxregsvr refuses a module or type library that
# lookups would refuse, and then installing fails.
# Included by an install(CODE) of cmake/Install.cmake, which sets the four variables.
set(lx_module "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LX_MODULE_FILE}")
file(REMOVE_RECURSE "${LX_SCRATCH_STORE}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LX_REGISTRY=${LX_SCRATCH_STORE}" "${LX_REGSVR}" "${lx_module}"
  RESULT_VARIABLE lx_status OUTPUT_VARIABLE lx_output ERROR_VARIABLE lx_output)
if(NOT lx_status EQUAL 0)
  message(FATAL_ERROR "Registering ${lx_module} failed:\n${lx_output}")
endif()
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  # lxregsvr records the module's real path, so the staged prefix is taken out by its real path too.
  file(REAL_PATH "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" lx_staged)
  set(lx_final "${CMAKE_INSTALL_PREFIX}")
  if(EXISTS "${lx_final}")
    file(REAL_PATH "${lx_final}" lx_final)
  endif()
  file(GLOB_RECURSE lx_entries "${LX_SCRATCH_STORE}/*")
  foreach(lx_entry IN LISTS lx_entries)
    file(READ "${lx_entry}" lx_text)
    string(REPLACE "=${lx_staged}/" "=${lx_final}/" lx_text "${lx_text}")
    file(WRITE "${lx_entry}" "${lx_text}")
  endforeach()
endif()
file(INSTALL "${LX_SCRATCH_STORE}/" DESTINATION "${CMAKE_INSTALL_PREFIX}/${LX_STORE_FOLDER}"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(REMOVE_RECURSE "${LX_SCRATCH_STORE}")
