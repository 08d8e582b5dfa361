# Installs the build in BUILD_DIR to a temporary prefix, configures and builds the host project in
# install/ against it with find_package, and runs that host; builds the same host again with the compiler CXX
# and only what pkg-config says, and runs it too. Checks that the platform's private headers stay out.
# Everything lies in one temporary folder, removed at the end whatever happens. Extra compiler and linker
# flags come in FLAGS (for sanitizer builds).
string(RANDOM LENGTH 10 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/lx-install-test-${suffix}")
file(MAKE_DIRECTORY "${work}")

function(step name)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "${name} failed (${result}):\n${out}")
  endif()
  message(STATUS "${name}: ok\n${out}")
endfunction()

step("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${work}/prefix")
step("configure the host project" ${CMAKE_COMMAND} -S "${HOST_PROJECT_DIR}" -B "${work}/build" -G Ninja
     "-DCMAKE_PREFIX_PATH=${work}/prefix" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
step("build the host project" ${CMAKE_COMMAND} --build "${work}/build")
step("run the host" "${work}/build/tiny-host")

foreach(private osk/OskParser.h xpcom/nsComponentManager.h com/Registry.h)
  if(EXISTS "${work}/prefix/include/lx/${private}")
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "the private header ${private} was installed")
  endif()
endforeach()

# The same host built with what pkg-config gives, from the installed .pc file.
set(ENV{PKG_CONFIG_PATH} "${work}/prefix/lib/pkgconfig")
foreach(query cflags libs variable=module variable=typelibrary variable=libdir)
  execute_process(COMMAND pkg-config --${query} lxcommunicationmanager RESULT_VARIABLE result
                  OUTPUT_VARIABLE value ERROR_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "pkg-config --${query} failed: ${value}")
  endif()
  string(REGEX REPLACE "^variable=" "" query "${query}")
  set(pc_${query} "${value}")
endforeach()
separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
separate_arguments(pc_libs UNIX_COMMAND "${pc_libs}")
separate_arguments(extra UNIX_COMMAND "${FLAGS}")
step("build the host with pkg-config" "${CXX}" -std=c++20 ${extra} ${pc_cflags}
     "-DMODULE_PATH=\"${pc_module}\"" "-DTYPE_LIBRARY_PATH=\"${pc_typelibrary}\""
     "${HOST_PROJECT_DIR}/TinyHost.cpp" -o "${work}/tiny-host-pc" ${pc_libs} "-Wl,-rpath,${pc_libdir}")
step("run the host built with pkg-config" "${work}/tiny-host-pc")
file(REMOVE_RECURSE "${work}")
