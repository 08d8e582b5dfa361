# Installs the build in BUILD_DIR to a temporary prefix, configures and builds the host project in
# install/ against it with find_package, and runs that host. Everything lies in one temporary folder,
# removed at the end whatever happens. Extra compiler and linker flags come in FLAGS (for sanitizer builds).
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
file(REMOVE_RECURSE "${work}")
