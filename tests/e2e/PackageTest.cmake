# Makes the Debian packages with scripts/package (dpkg-buildpackage on debian/, its build in
# PACKAGE_BUILD_DIR, kept between runs so that only what changed is built again), checks each package's
# control fields and control files, unpacks them all into a scratch root and runs the programs and the Python
# package installed there against each other on a fresh folder: a message from the peer reaches the host and
# the Python host, theirs reach the peer. Checks that the module's registry entries are what lxregsvr writes
# for it, in the package store alone and with no maintainer scripts, and that lintian, when installed, finds
# nothing to say of the packages and the .changes. Everything else lies in one temporary folder, removed at
# the end whatever happens.
# With -DSYSTEM_INSTALL=ON it makes the packages and, when run as root with LX_TEST_SYSTEM_INSTALL=1 in the
# environment, installs them on this machine with apt-get, uses them and purges them, checking that the purge
# leaves nothing of theirs behind (else it says it skipped).
# Run: cmake -DSOURCE_DIR=... -DPACKAGE_BUILD_DIR=... -DVERSION=... [-DSYSTEM_INSTALL=ON] -P this file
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

# The install on this machine runs only when asked for, and as root.
if(SYSTEM_INSTALL)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT "$ENV{LX_TEST_SYSTEM_INSTALL}" STREQUAL "1" OR NOT uid STREQUAL "0")
    message(STATUS "system install skipped: it needs root and LX_TEST_SYSTEM_INSTALL=1")
    file(REMOVE_RECURSE "${work}")
    return()
  endif()
endif()

step("make the packages" ignored COMMAND bash "${SOURCE_DIR}/scripts/package" "${PACKAGE_BUILD_DIR}" "${work}/packages")
step("read the architecture" arch COMMAND dpkg --print-architecture)
step("read the multiarch triplet" triplet COMMAND dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${arch}" arch)
string(STRIP "${triplet}" triplet)

# The packages installed on this machine by apt-get, as a user installs them, and purged again, also when a
# step fails: what installing gives (the Python package's version through importlib.metadata, its byte code
# made by root, a program, the component found through the registry and from Python), then that the purge
# leaves nothing of theirs: no path they brought that was not there before, no byte code, nothing new in the
# registry stores.
if(SYSTEM_INSTALL)
  file(WRITE "${work}/system-install.sh" [=[
set -euo pipefail
trap 'echo "system-install.sh: line $LINENO failed" >&2' ERR
cd "$1"
version=$2
chat=$3
# The machine's own Python, which the package is for, as root would run it: free to write byte code.
unset PYTHONPATH PYTHONDONTWRITEBYTECODE LX_REGISTRY
debs=(./*.deb)
names=()
for deb in "${debs[@]}"; do
  names+=("$(dpkg-deb --field "$deb" Package)")
done
# Ends the test, saying WHY, when one of the packages is on the machine in any state but not-installed.
refuse_present() {
  local name status
  for name in "${names[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
    if [ -n "$status" ] && [ "$status" != not-installed ]; then
      echo "$name is $status $1"
      exit 1
    fi
  done
}
refuse_present "on this machine already: the test installs and purges the packages itself"
python=/usr/lib/python3/dist-packages
snapshot() {
  { find /usr/share/lx-registry /etc/lx-registry "$python/lxcomm" "$python/lxcomm-$version.dist-info" 2>/dev/null || true; } |
    sort
}
before=$(snapshot)
if [ -e "$python/lxcomm" ]; then
  echo "$python/lxcomm is left from an installation before"
  exit 1
fi
absent=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || absent+=("$path")
done < <(for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done | sed -e 's|^\./|/|' -e 's|/$||' |
         grep -v '^$' | sort -u)

purged=no
purge() {
  [ "$purged" = yes ] && return
  purged=yes
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${names[@]}" >/dev/null
}
trap purge EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
cd /
echo "installed: ${names[*]}"
installed=$(/usr/bin/python3 -c 'import importlib.metadata as m; print(m.version("lxcomm"))')
[ "$installed" = "$version" ] || { echo "importlib.metadata says lxcomm is $installed"; exit 1; }
/usr/bin/python3 - "$chat" <<'PY'
import sys, lxcomm
with lxcomm.Dispatch(project=sys.argv[1]) as manager:
    manager.WriteMessage(lxcomm.MessageType.Progress, "from Python", "installed")
print(lxcomm.__file__)
PY
compgen -G "$python/lxcomm/__pycache__/__init__.*.pyc" >/dev/null || { echo "no byte code in $python/lxcomm"; exit 1; }
lxcomm-host --version | grep -q "$version" || { echo "lxcomm-host --version does not say $version"; exit 1; }
lxcreate LXContainer.CommunicationManager >/dev/null
lxcomm-peer follow "$chat" --from-start --count 1 --timeout 60

trap - EXIT
purge
refuse_present "after the purge"
left=()
for path in "${absent[@]}"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || left+=("$path")
done
after=$(snapshot)
if ((${#left[@]})) || [ "$after" != "$before" ]; then
  echo "the purge left: ${left[*]}"
  echo "registry stores and Python package before: $before"
  echo "after: $after"
  exit 1
fi
echo "purged, nothing left"
]=])
  step("install, use and purge the packages on this machine" report
       COMMAND bash "${work}/system-install.sh" "${work}/packages" "${VERSION}" "${work}/chat")
  message(STATUS "${report}")
  if(NOT report MATCHES "\n1\tprogress\tfrom Python\tinstalled\n")
    fail("the installed peer did not hear the installed Python package:\n${report}")
  endif()
  file(REMOVE_RECURSE "${work}")
  return()
endif()

# Package, its architecture, its Multi-Arch field, the dependencies it must have (each a
# regular expression for one entry of its Depends, without the version unless given), and whether its
# binaries' symbols come in a -dbgsym package. The Python package holds no binary, so it is one for all
# architectures; the module's is not Multi-Arch: same, since its registry entries name its architecture's
# folder.
set(ours "liblxplatform1 \\(= ${VERSION}\\),lxcommunicationmanager \\(= ${VERSION}\\)")
# The Python package, for all architectures, takes the others of its own version, or of a rebuild of it.
set(ours_for_all "")
foreach(package liblxplatform1 lxcommunicationmanager)
  string(APPEND ours_for_all "${package} \\(>= ${VERSION}\\),${package} \\(<< ${VERSION}\\.1~\\),")
endforeach()
set(packages
  "liblxplatform1|${arch}|same|libc6,libffi[0-9]+,libstdc\\+\\+6|dbgsym"
  "lxcommunicationmanager|${arch}|no|liblxplatform1 \\(= ${VERSION}\\),libc6,libstdc\\+\\+6|dbgsym"
  "liblxplatform-dev|${arch}|no|${ours}|"
  "lxcomm-tools|${arch}|foreign|${ours},libc6,libstdc\\+\\+6|dbgsym"
  "python3-lxcomm|all|no|${ours_for_all}python3:any|")
set(results lxcommunicationmanager_${VERSION}_${arch}.buildinfo lxcommunicationmanager_${VERSION}_${arch}.changes)
list(TRANSFORM results PREPEND "${work}/packages/" OUTPUT_VARIABLE expected_files)
set(debs "")
foreach(entry IN LISTS packages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 package_arch)
  list(GET entry 2 multi_arch)
  list(GET entry 3 needed)
  list(GET entry 4 dbgsym)
  set(deb "${work}/packages/${package}_${VERSION}_${package_arch}.deb")
  list(APPEND debs "${deb}")
  list(APPEND expected_files "${deb}")
  if(dbgsym)
    set(debug_deb "${work}/packages/${package}-dbgsym_${VERSION}_${arch}.deb")
    list(APPEND expected_files "${debug_deb}")
    # The debugging symbols are data, 0644 like any file that is not run.
    step("list ${package}-dbgsym" listing COMMAND dpkg-deb --contents "${debug_deb}")
    if(NOT listing MATCHES "usr/lib/debug/.build-id/[^\n]+\\.debug\n")
      fail("${package}-dbgsym holds no debugging symbols:\n${listing}")
    endif()
    if(listing MATCHES "(^|\n)-[^ \n]*x[^ \n]* [^\n]*\\.debug\n")
      fail("${package}-dbgsym holds executable files:\n${listing}")
    endif()
  endif()
  step("read the control fields of ${package}" control
       COMMAND dpkg-deb --showformat=\${Version}|\${Architecture}|\${Multi-Arch}|\${Depends} --show "${deb}")
  if(NOT control MATCHES "^${VERSION}\\|${package_arch}\\|${multi_arch}\\|([^\n]*)$")
    fail("unexpected control fields of ${package} (version, architecture, Multi-Arch, Depends):\n${control}")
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
file(GLOB made "${work}/packages/*")
list(SORT made)
list(SORT expected_files)
if(NOT made STREQUAL expected_files)
  fail("scripts/package made:\n${made}\nnot:\n${expected_files}")
endif()

# The platform library's package runs ldconfig by trigger and tells linkers which package has the library and
# from which version on each of its symbols is there.
step("read the control files of liblxplatform1" ignored
     COMMAND dpkg-deb --control "${work}/packages/liblxplatform1_${VERSION}_${arch}.deb" "${work}/control")
file(GLOB scripts RELATIVE "${work}/control" "${work}/control/*")
list(SORT scripts)
if(NOT scripts STREQUAL "control;md5sums;shlibs;symbols;triggers")
  fail("liblxplatform1's control files are: ${scripts}")
endif()
file(READ "${work}/control/triggers" triggers)
file(READ "${work}/control/shlibs" shlibs)
file(READ "${work}/control/symbols" symbols)
if(NOT triggers MATCHES "(^|\n)activate-noawait ldconfig\n" OR NOT shlibs MATCHES "^liblxplatform 1 liblxplatform1 \\(>= ${VERSION}\\)\n?$")
  fail("liblxplatform1's triggers:\n${triggers}\nshlibs:\n${shlibs}")
endif()
if(NOT symbols MATCHES "^liblxplatform.so.1 liblxplatform1 #MINVER#\n" OR NOT symbols MATCHES "\n LXCreateSimpleContainerRootForPath@LXPLATFORM_1 "
   OR NOT symbols MATCHES "\n _ZTI9KapResult@LXPLATFORM_1 ")
  fail("liblxplatform1's symbols file lacks its C or C++ symbols:\n${symbols}")
endif()

# The Python package is byte-compiled when installed and its byte code removed with it (dh_python3).
step("read the control files of python3-lxcomm" ignored
     COMMAND dpkg-deb --control "${work}/packages/python3-lxcomm_${VERSION}_all.deb" "${work}/python-control")
file(READ "${work}/python-control/postinst" postinst)
file(READ "${work}/python-control/prerm" prerm)
if(NOT postinst MATCHES "py3compile -p python3-lxcomm" OR NOT prerm MATCHES "py3clean -p python3-lxcomm")
  fail("python3-lxcomm's postinst:\n${postinst}\nprerm:\n${prerm}")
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
        include/lx/CommunicationManager/LXCommunicationManager.h lib/python3/dist-packages/lxcomm/__init__.py
        lib/python3/dist-packages/lxcomm-${VERSION}.dist-info/METADATA)
  if(NOT EXISTS "${usr}/${file}")
    fail("no package holds ${file}")
  endif()
endforeach()
# The Python package, for all architectures, records no architecture's library folder: it finds the platform
# library through the dynamic loader.
if(EXISTS "${usr}/lib/python3/dist-packages/lxcomm/_location.py")
  fail("python3-lxcomm holds _location.py")
endif()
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
step("read the Python package's version" python_version COMMAND python3 -c
     "import importlib.metadata as m; print(m.version('lxcomm'), m.distribution('lxcomm').locate_file(''))")
if(NOT python_version STREQUAL "${VERSION} ${usr}/lib/python3/dist-packages\n")
  fail("importlib.metadata says of lxcomm: ${python_version}")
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

# Every tag lintian has, up to the pedantic ones, on every package and the .changes: debian/*.lintian-overrides
# give the reason for each tag taken back.
find_program(lintian lintian)
if(lintian)
  step("lintian" report COMMAND "${lintian}" --pedantic --display-info --fail-on error,warning,info,pedantic
       "${work}/packages/lxcommunicationmanager_${VERSION}_${arch}.changes")
  message(STATUS "lintian:\n${report}")
else()
  message(STATUS "lintian: not installed (bash scripts/setup installs it)")
endif()
file(REMOVE_RECURSE "${work}")
