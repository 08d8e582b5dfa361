# Makes the Debian package and the tarball of the build in BUILD_DIR with CPack, unpacks the Debian package
# into a scratch root, and runs the host and the peer installed there against each other on a fresh folder:
# a message from the peer reaches the host, one from the host reaches the peer. Also checks the versioned
# platform library and that the tarball holds the same programs. Everything lies in one temporary folder,
# removed at the end whatever happens.
string(RANDOM LENGTH 10 suffix)
set(work "$ENV{TMPDIR}")
if(NOT work)
  set(work /tmp)
endif()
set(work "${work}/lx-package-test-${suffix}")
file(MAKE_DIRECTORY "${work}/root" "${work}/chat")

function(fail text)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${text}")
endfunction()

# Runs the command after COMMAND, with the file after INPUT as its standard input; its standard output lands
# in the variable named `out`.
function(step name out)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "INPUT" "COMMAND")
  set(input "")
  if(arg_INPUT)
    set(input INPUT_FILE "${arg_INPUT}")
  endif()
  execute_process(COMMAND ${arg_COMMAND} ${input} RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result EQUAL 0)
    fail("${name} failed (${result}):\n${output}\n${errors}")
  endif()
  message(STATUS "${name}: ok")
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

step("cpack" ignored COMMAND cpack -G "DEB;TGZ" -B "${work}/packages" --config "${BUILD_DIR}/CPackConfig.cmake")
file(GLOB debs "${work}/packages/*.deb")
file(GLOB tarballs "${work}/packages/*.tar.gz")
list(LENGTH debs deb_count)
list(LENGTH tarballs tarball_count)
if(NOT deb_count EQUAL 1 OR NOT tarball_count EQUAL 1)
  fail("expected one .deb and one .tar.gz, found: ${debs} ${tarballs}")
endif()

step("read the package's control fields" control COMMAND dpkg-deb --field "${debs}" Package Version Depends)
if(NOT control MATCHES "Package: lxcommunicationmanager\nVersion: ${VERSION}\nDepends: [^\n]*libffi")
  fail("unexpected control fields:\n${control}")
endif()
step("unpack the package" ignored COMMAND dpkg-deb -x "${debs}" "${work}/root")
set(usr "${work}/root/usr")
foreach(file bin/lxcomm-host bin/lxcomm-peer bin/lxcreate bin/lxregsvr lib/liblxplatform.so.1
        lib/CommunicationManager/CommunicationManager.so lib/CommunicationManager/LXCommunicationManager.idl
        lib/pkgconfig/lxcommunicationmanager.pc include/lx/CommunicationManager/LXCommunicationManager.h)
  if(NOT EXISTS "${usr}/${file}")
    fail("the package lacks ${file}")
  endif()
endforeach()
step("read the platform library's SONAME" dynamic COMMAND objdump -p "${usr}/lib/liblxplatform.so.1")
if(NOT dynamic MATCHES "SONAME +liblxplatform\\.so\\.1\n")
  fail("liblxplatform.so.1 does not carry its SONAME:\n${dynamic}")
endif()

# The installed programs find their module and library in the scratch root, relative to themselves.
set(ENV{LD_LIBRARY_PATH} "")
set(ENV{LX_REGISTRY} "${work}/registry")
set(dir "${work}/chat")
step("peer sends" sent COMMAND "${usr}/bin/lxcomm-peer" send "${dir}" message "from the peer" "unpacked")
if(NOT sent STREQUAL "1\n")
  fail("the peer printed ${sent}")
endif()
file(WRITE "${work}/host-input.txt" "progress\tfrom the host\tunpacked\n")
step("host hears the peer and posts" heard INPUT "${work}/host-input.txt"
     COMMAND "${usr}/bin/lxcomm-host" "${dir}" --stop-at-eof --json)
if(NOT heard STREQUAL "{\"type\":16,\"keyword\":\"message\",\"text1\":\"from the peer\",\"text2\":\"unpacked\"}\n")
  fail("the host printed ${heard}")
endif()
step("peer hears the host" followed
     COMMAND "${usr}/bin/lxcomm-peer" follow "${dir}" --from-start --count 1 --timeout 60)
if(NOT followed STREQUAL "1\tprogress\tfrom the host\tunpacked\n")
  fail("the peer printed ${followed}")
endif()

step("list the tarball" listing COMMAND ${CMAKE_COMMAND} -E tar tf "${tarballs}")
foreach(file bin/lxcomm-host bin/lxcomm-peer lib/liblxplatform.so.1 lib/CommunicationManager/CommunicationManager.so)
  if(NOT listing MATCHES "/${file}\n")
    fail("the tarball lacks ${file}:\n${listing}")
  endif()
endforeach()
file(REMOVE_RECURSE "${work}")
