# Makes the Debian packages with scripts/package (a build for the prefix /usr in PACKAGE_BUILD_DIR, kept
# between runs so that only what changed is built again), checks each package's control fields and control
# files, unpacks them all into a scratch root and runs the programs and the Python package installed there
# against each other on a fresh folder: a message from the peer reaches the host and the Python host, theirs
# reach the peer. Checks that the module's registry entries are what lxregsvr writes for it, in the package
# store alone and with no maintainer scripts, and that lintian, when installed, finds no error in any
# package. Everything else lies in one temporary folder, removed at the end whatever happens.
# Run: cmake -DSOURCE_DIR=... -DPACKAGE_BUILD_DIR=... -DVERSION=... -P this file
cmake_minimum_required(VERSION 3.25)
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
                  ERROR_VARIABLE errors TIMEOUT 1200)
  if(NOT result EQUAL 0)
    fail("${name} failed (${result}):\n${output}\n${errors}")
  endif()
  message(STATUS "${name}: ok")
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

step("make the packages" ignored COMMAND bash "${SOURCE_DIR}/scripts/package" "${PACKAGE_BUILD_DIR}" "${work}/packages")
step("read the architecture" arch COMMAND dpkg --print-architecture)
step("read the multiarch triplet" triplet COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${arch}" arch)
string(STRIP "${triplet}" triplet)

# Package, the dependencies it must have (each a regular expression for one entry of its Depends, without the
# version unless given), and whether its binaries' symbols come in a -dbgsym package.
set(ours "liblxplatform1 \\(= ${VERSION}\\),lxcommunicationmanager \\(= ${VERSION}\\)")
set(packages
  "liblxplatform1|libc6,libffi[0-9]+,libstdc\\+\\+6|dbgsym"
  "lxcommunicationmanager|liblxplatform1 \\(= ${VERSION}\\),libc6,libstdc\\+\\+6|dbgsym"
  "liblxplatform-dev|${ours}|"
  "lxcomm-tools|${ours},libc6,libstdc\\+\\+6|dbgsym"
  "python3-lxcomm|${ours},python3|")
set(expected_files "")
set(debs "")
foreach(entry IN LISTS packages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 needed)
  list(GET entry 2 dbgsym)
  set(deb "${work}/packages/${package}_${VERSION}_${arch}.deb")
  list(APPEND debs "${deb}")
  list(APPEND expected_files "${deb}")
  if(dbgsym)
    list(APPEND expected_files "${work}/packages/${package}-dbgsym_${VERSION}_${arch}.ddeb")
  endif()
  step("read the control fields of ${package}" control COMMAND dpkg-deb --field "${deb}" Version Depends)
  if(NOT control MATCHES "^Version: ${VERSION}\nDepends: ([^\n]*)\n$")
    fail("unexpected control fields of ${package}:\n${control}")
  endif()
  string(REPLACE ", " ";" depends "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" needed "${needed}")
  foreach(dependency IN LISTS needed)
    set(found OFF)
    foreach(present IN LISTS depends)
      if(present MATCHES "^${dependency}( |$)")
        set(found ON)
      endif()
    endforeach()
    if(NOT found)
      fail("${package} depends on ${depends}, without ${dependency}")
    endif()
  endforeach()
  step("unpack ${package}" ignored COMMAND dpkg-deb -x "${deb}" "${work}/root")
  foreach(doc copyright changelog.gz)
    if(NOT EXISTS "${work}/root/usr/share/doc/${package}/${doc}")
      fail("${package} lacks usr/share/doc/${package}/${doc}")
    endif()
  endforeach()
endforeach()
file(GLOB made "${work}/packages/*.deb" "${work}/packages/*.ddeb")
list(SORT made)
list(SORT expected_files)
if(NOT made STREQUAL expected_files)
  fail("CPack made:\n${made}\nnot:\n${expected_files}")
endif()

# The platform library's package runs ldconfig by trigger and tells linkers which package has the library.
step("read the control files of liblxplatform1" ignored
     COMMAND dpkg-deb --control "${work}/packages/liblxplatform1_${VERSION}_${arch}.deb" "${work}/control")
file(GLOB scripts RELATIVE "${work}/control" "${work}/control/*")
list(SORT scripts)
if(NOT scripts STREQUAL "control;md5sums;shlibs;triggers")
  fail("liblxplatform1's control files are: ${scripts}")
endif()
file(READ "${work}/control/triggers" triggers)
file(READ "${work}/control/shlibs" shlibs)
if(NOT triggers STREQUAL "activate-noawait ldconfig\n" OR NOT shlibs MATCHES "^liblxplatform 1 liblxplatform1 \\(>= ${VERSION}\\)\n?$")
  fail("liblxplatform1's triggers:\n${triggers}\nshlibs:\n${shlibs}")
endif()

# The module's package ships its registry entries in the package store only: no maintainer script that could
# write a store, and nothing in the administrator's store, /etc/lx-registry, which is left to the administrator.
step("read the control files of lxcommunicationmanager" ignored
     COMMAND dpkg-deb --control "${work}/packages/lxcommunicationmanager_${VERSION}_${arch}.deb" "${work}/module-control")
foreach(script preinst postinst prerm postrm conffiles)
  if(EXISTS "${work}/module-control/${script}")
    fail("lxcommunicationmanager has a ${script}")
  endif()
endforeach()
if(EXISTS "${work}/root/etc/lx-registry")
  fail("a package ships files in /etc/lx-registry")
endif()

set(usr "${work}/root/usr")
set(libdir "${usr}/lib/${triplet}")
foreach(file bin/lxcomm-host bin/lxcomm-peer bin/lxcreate bin/lxregsvr share/man/man1/lxcomm-host.1.gz
        share/bash-completion/completions/lxcomm-host lib/${triplet}/liblxplatform.so.1 lib/${triplet}/liblxplatform.so
        lib/${triplet}/CommunicationManager/CommunicationManager.so
        lib/${triplet}/CommunicationManager/LXCommunicationManager.idl lib/${triplet}/pkgconfig/lxcommunicationmanager.pc
        lib/${triplet}/cmake/LXCommunicationManager/LXCommunicationManagerConfig.cmake
        include/lx/CommunicationManager/LXCommunicationManager.h lib/python3/dist-packages/lxcomm/__init__.py)
  if(NOT EXISTS "${usr}/${file}")
    fail("no package holds ${file}")
  endif()
endforeach()
step("read the platform library's SONAME" dynamic COMMAND objdump -p "${libdir}/liblxplatform.so.1")
if(NOT dynamic MATCHES "SONAME +liblxplatform\\.so\\.1\n")
  fail("liblxplatform.so.1 does not carry its SONAME:\n${dynamic}")
endif()
# In /usr the dynamic loader finds the platform library by itself: no binary carries a search path.
foreach(binary bin/lxcomm-host bin/lxcomm-peer bin/lxcreate bin/lxregsvr lib/${triplet}/CommunicationManager/CommunicationManager.so)
  step("read the dynamic section of ${binary}" dynamic COMMAND objdump -p "${usr}/${binary}")
  if(dynamic MATCHES "R(UN)?PATH")
    fail("${binary} carries a library search path:\n${dynamic}")
  endif()
endforeach()
file(READ "${libdir}/pkgconfig/lxcommunicationmanager.pc" pc)
if(NOT pc MATCHES "\nprefix=/usr\nlibdir=\\\${prefix}/lib/${triplet}\n")
  fail("the pkg-config file does not name its prefix and libdir:\n${pc}")
endif()

# The unpacked programs and Python package run from the scratch root; the platform library, which /usr has in
# the loader's path, comes from its library folder there.
set(ENV{LD_LIBRARY_PATH} "${libdir}")
set(ENV{PYTHONPATH} "${usr}/lib/python3/dist-packages")
set(ENV{PYTHONDONTWRITEBYTECODE} 1)

# The module's registry entries: the same files, with the same text, as lxregsvr writes for the module, once
# the scratch root is taken out of its paths.
set(ENV{LX_REGISTRY} "${work}/registered")
set(module "${libdir}/CommunicationManager/CommunicationManager.so")
step("register the unpacked module" ignored COMMAND "${usr}/bin/lxregsvr" "${module}")
file(REAL_PATH "${work}/root" real_root)
set(store "${usr}/share/lx-registry")
file(GLOB_RECURSE shipped RELATIVE "${store}" "${store}/*")
file(GLOB_RECURSE registered RELATIVE "${work}/registered" "${work}/registered/*")
list(SORT shipped)
list(SORT registered)
if(NOT shipped STREQUAL registered OR NOT shipped MATCHES "CLSID/.*ProgID/LXContainer.CommunicationManager;.*TypeLib/")
  fail("lxcommunicationmanager's registry entries are:\n${shipped}\nlxregsvr writes:\n${registered}")
endif()
foreach(entry IN LISTS shipped)
  file(READ "${store}/${entry}" text)
  file(READ "${work}/registered/${entry}" expected)
  string(REPLACE "=${real_root}/" "=/" expected "${expected}")
  if(NOT text STREQUAL expected)
    fail("the registry entry ${entry} reads:\n${text}\nlxregsvr writes:\n${expected}")
  endif()
endforeach()
string(REGEX MATCH "CLSID/[^;]+" class_entry "${shipped}")
file(READ "${store}/${class_entry}" class)
if(NOT class MATCHES "(^|\n)module=/usr/lib/${triplet}/CommunicationManager/CommunicationManager.so\n")
  fail("the class entry does not name the installed module:\n${class}")
endif()

set(ENV{LX_REGISTRY} "${work}/registry")
set(dir "${work}/chat")
step("peer sends" sent COMMAND "${usr}/bin/lxcomm-peer" send "${dir}" message "from the peer" "unpacked")
if(NOT sent STREQUAL "1\n")
  fail("the peer printed ${sent}")
endif()
file(WRITE "${work}/host-input.txt" "progress\tfrom the host\tunpacked\n")
step("host hears the peer and posts" heard INPUT "${work}/host-input.txt"
     COMMAND "${usr}/bin/lxcomm-host" "${dir}" --stop-at-eof --json)
if(NOT heard STREQUAL "{\"id\":1,\"type\":16,\"keyword\":\"message\",\"text1\":\"from the peer\",\"text2\":\"unpacked\"}\n")
  fail("the host printed ${heard}")
endif()
step("peer hears the host" followed
     COMMAND "${usr}/bin/lxcomm-peer" follow "${dir}" --from-start --count 1 --timeout 60)
if(NOT followed STREQUAL "1\tprogress\tfrom the host\tunpacked\n")
  fail("the peer printed ${followed}")
endif()

# The Python host from the scratch root: it hears the peer's message (the file's history) and posts one,
# which starts a new run of Ids in the host's file.
file(WRITE "${work}/host.py" [=[
import sys, lxcomm
heard = []
with lxcomm.Dispatch(project=sys.argv[1]) as manager:
    manager.Advise(lambda kind, text1, text2: heard.append((kind.keyword, text1, text2)))
    manager.WriteMessage(lxcomm.MessageType.Progress, "from Python", "unpacked")
print(lxcomm.__file__)
print(heard)
]=])
step("the Python host hears the peer and posts" python COMMAND python3 "${work}/host.py" "${dir}")
if(NOT python STREQUAL "${usr}/lib/python3/dist-packages/lxcomm/__init__.py\n[('message', 'from the peer', 'unpacked')]\n")
  fail("the Python host printed ${python}")
endif()
step("peer hears the Python host" followed
     COMMAND "${usr}/bin/lxcomm-peer" follow "${dir}" --from-start --count 2 --timeout 60)
if(NOT followed STREQUAL "1\tprogress\tfrom the host\tunpacked\n1\tprogress\tfrom Python\tunpacked\n")
  fail("the peer printed ${followed}")
endif()

# The rotation units, as systemd would start them for the chat folder: they are valid, and the service's
# command, run as systemd runs it there, rotates the folder's files. Their program is the scratch root's.
step("escape the folder's path" instance COMMAND systemd-escape --path "${dir}")
string(STRIP "${instance}" instance)
step("read where systemd keeps units" unit_dir COMMAND pkg-config --variable=systemdsystemunitdir systemd)
string(STRIP "${unit_dir}" unit_dir)
file(MAKE_DIRECTORY "${work}/units")
foreach(kind service timer)
  file(READ "${work}/root${unit_dir}/lxcomm-rotate@.${kind}" unit)
  string(REPLACE "/usr/bin/" "${usr}/bin/" unit "${unit}")
  file(WRITE "${work}/units/lxcomm-rotate@${instance}.${kind}" "${unit}")
endforeach()
step("verify the rotation units" ignored COMMAND systemd-analyze verify --man=no
     "${work}/units/lxcomm-rotate@${instance}.service" "${work}/units/lxcomm-rotate@${instance}.timer")
file(STRINGS "${work}/units/lxcomm-rotate@${instance}.service" exec REGEX "^ExecStart=")
string(REGEX REPLACE "^ExecStart=" "" exec "${exec}")
string(REPLACE "%f" "${dir}" exec "${exec}")
separate_arguments(exec UNIX_COMMAND "${exec} --if-larger 0")
step("run the rotation service's command" rotated COMMAND ${exec})
step("peer sends after the rotation" sent COMMAND "${usr}/bin/lxcomm-peer" send "${dir}" stop "after" "the rotation")
if(NOT rotated MATCHES "rotated ${dir}/ToOrinServer.txt to " OR NOT sent STREQUAL "2\n")
  fail("the rotation service printed ${rotated}, and the peer's next Id is ${sent}")
endif()

find_program(lintian lintian)
if(lintian)
  file(GLOB all "${work}/packages/*.deb" "${work}/packages/*.ddeb")
  step("lintian" report COMMAND "${lintian}" --fail-on error ${all})
  message(STATUS "lintian:\n${report}")
else()
  message(STATUS "lintian: not installed (bash scripts/setup installs it)")
endif()
file(REMOVE_RECURSE "${work}")
