# Installs the build in BUILD_DIR to a temporary prefix, other than the one it was configured for
# (CONFIGURED_PREFIX), configures and builds the host project in
# install/ against it with find_package, and runs that host; builds the same host again with the compiler CXX
# and only what pkg-config says, and runs it too. Checks that the platform's private headers stay out, and the
# programs' manual pages (when MAN_PAGES is ON: the build found help2man) and bash completions. (The documents'
# own recipes run as written in tests/e2e/readme.) Everything lies in one temporary folder, removed at the end
# whatever happens. Extra compiler and linker flags come in FLAGS (for sanitizer builds). The installed
# programs create the module by its program identifier from the registry stores of the prefix they lie in,
# without LX_REGISTRY: the package store the install wrote, and the administrator's, which the installed
# lxregsvr --system writes when it lies in the prefix (CONFIGURED_SYSCONFDIR below CONFIGURED_PREFIX).
cmake_minimum_required(VERSION 3.25)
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

foreach(private osk/OskParser.h osk/OskTypeLib.h scripting/ScriptingExports.h)
  if(EXISTS "${work}/prefix/include/lx/${private}")
    file(REMOVE_RECURSE "${work}")
    message(FATAL_ERROR "the private header ${private} was installed")
  endif()
endforeach()

# A host built against 1.0 includes the registry store by its old path, com/Registry.h.
file(WRITE "${work}/old-registry-path.cpp" "#include \"com/Registry.h\"\nauto folder = RegistryFolder();\n")
separate_arguments(extra_flags UNIX_COMMAND "${FLAGS}")
step("compile the registry's old include path" "${CXX}" -std=c++20 ${extra_flags} -fsyntax-only
     "-I${work}/prefix/include/lx" "${work}/old-registry-path.cpp")

# The same host built with what pkg-config gives, from the installed .pc file: under a prefix other than the
# one configured, --define-prefix finds the prefix from the file's own place.
set(ENV{PKG_CONFIG_PATH} "${work}/prefix/lib/pkgconfig")
find_program(pkg_config pkg-config REQUIRED)
foreach(query cflags libs variable=module variable=typelibrary variable=libdir)
  execute_process(COMMAND "${pkg_config}" --define-prefix --${query} lxcommunicationmanager RESULT_VARIABLE result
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

function(fail text)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${text}")
endfunction()

# Runs the command after COMMAND; it must end with EXPECT (a status); its output lands in `out` and `err`.
function(run name out err)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "EXPECT" "COMMAND")
  execute_process(COMMAND ${arg_COMMAND} RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 120)
  if(NOT result STREQUAL "${arg_EXPECT}")
    fail("${name} ended with ${result}, not ${arg_EXPECT}:\n${output}\n${errors}")
  endif()
  message(STATUS "${name}: ok")
  set(${out} "${output}" PARENT_SCOPE)
  set(${err} "${errors}" PARENT_SCOPE)
endfunction()

# The installed programs read the stores of their own prefix, with a user's store of the test's own that is
# empty; LX_REGISTRY would replace them all.
set(store "${work}/prefix/share/lx-registry")
set(progid LXContainer.CommunicationManager)
set(create ${CMAKE_COMMAND} -E env --unset=LX_REGISTRY "XDG_DATA_HOME=${work}/data" "${work}/prefix/bin/lxcreate" ${progid})
if(NOT EXISTS "${store}/ProgID/${progid}")
  fail("the install wrote no entry for ${progid} in ${store}")
endif()
run("lxcreate by program identifier from the installed package store" created ignored EXPECT 0 COMMAND ${create})
if(NOT created MATCHES "KapCLSIDFromProgID ${progid}: 0x00000000 .*objects alive 0, modules still loaded 0\n$")
  fail("lxcreate printed:\n${created}")
endif()
# The entries found were the prefix's own: without them the class is not registered, unless the store of
# the configured prefix (which the build tree reads) happens to have it too.
file(RENAME "${store}" "${store}.aside")
if(EXISTS "${CONFIGURED_DATADIR}/lx-registry/ProgID/${progid}")
  message(STATUS "lxcreate without the prefix's entries: not run, ${CONFIGURED_DATADIR}/lx-registry has them too")
else()
  run("lxcreate without the prefix's entries" ignored missing EXPECT 1 COMMAND ${create})
  if(NOT missing MATCHES "0x80040154")
    fail("lxcreate without the prefix's entries said:\n${missing}")
  endif()
endif()
file(RENAME "${store}.aside" "${store}")

# The administrator's store of the prefix, read before the package store: lxregsvr --system writes it and
# removes from it, and leaves the package store as installed.
string(FIND "${CONFIGURED_SYSCONFDIR}/" "${CONFIGURED_PREFIX}/" at)
if(at EQUAL 0)
  file(RELATIVE_PATH admin "${CONFIGURED_PREFIX}" "${CONFIGURED_SYSCONFDIR}/lx-registry")
  set(admin "${work}/prefix/${admin}")
  file(GLOB_RECURSE shipped RELATIVE "${store}" "${store}/*")
  set(module "${work}/prefix/lib/CommunicationManager/CommunicationManager.so")
  set(regsvr ${CMAKE_COMMAND} -E env --unset=LX_REGISTRY "XDG_DATA_HOME=${work}/data" "${work}/prefix/bin/lxregsvr")
  run("lxregsvr --system of the installed module" ignored ignored EXPECT 0 COMMAND ${regsvr} --system "${module}")
  file(GLOB_RECURSE registered RELATIVE "${admin}" "${admin}/*")
  if(NOT registered STREQUAL shipped)
    fail("lxregsvr --system wrote in ${admin}:\n${registered}\nnot:\n${shipped}")
  endif()
  run("lxcreate from the administrator's store" ignored ignored EXPECT 0 COMMAND ${create})
  run("lxregsvr --system -u of the installed module" ignored ignored EXPECT 0 COMMAND ${regsvr} --system -u "${module}")
  file(GLOB_RECURSE left RELATIVE "${admin}" "${admin}/*")
  file(GLOB_RECURSE still RELATIVE "${store}" "${store}/*")
  if(left OR NOT still STREQUAL shipped)
    fail("after lxregsvr --system -u, ${admin} holds:\n${left}\nand ${store}:\n${still}")
  endif()
  run("lxregsvr --system -u of what only the package store has" ignored refused EXPECT 1
      COMMAND ${regsvr} --system -u "${module}")
  string(FIND "${refused}" "lxregsvr: left in the package store ${store}, which only the package manager changes: " at)
  if(NOT at EQUAL 0)
    fail("lxregsvr --system -u said:\n${refused}")
  endif()
else()
  message(STATUS "the administrator's store: ${CONFIGURED_SYSCONFDIR}/lx-registry, outside the prefix; not written here")
endif()

# Each program's manual page, read with man where it is installed: it has a NAME line and shows every option
# that the installed program's --help names; help2man makes a SYNOPSIS of the help's "Usage:" lines. Read
# again in a UTF-8 locale (man -l on the installed file), it has the sections that tools/man/PROGRAM.h2m adds,
# and every character beyond ASCII of the help comes through as it is. Then each program's bash completion.
find_program(man_program man)
set(wide_characters "")
foreach(program lxcomm-host lxcomm-peer lxregsvr lxcreate)
  run("${program} --help" help ignored EXPECT 0 COMMAND "${work}/prefix/bin/${program}" --help)
  set(page "${work}/prefix/share/man/man1/${program}.1.gz")
  # Sequences of bytes beyond printable ASCII: the help's UTF-8 characters.
  string(REGEX MATCHALL "[^\t\n -~]+" wide "${help}")
  list(APPEND wide_characters ${wide})
  if(NOT MAN_PAGES)
    message(STATUS "manual page of ${program}: not made by this build (no help2man)")
  elseif(man_program)
    # man finds the page from the PATH, as docs/administration.md says; wide lines keep words whole.
    run("man ${program}" text ignored EXPECT 0
        COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C MANWIDTH=1000 --unset=MANPATH "PATH=${work}/prefix/bin:$ENV{PATH}"
                ${man_program} -P cat ${program})
    if(NOT text MATCHES "NAME\n +${program} - [a-z]")
      fail("man ${program} shows no NAME line:\n${text}")
    endif()
    run("man -l ${page} in a UTF-8 locale" utf8_text ignored EXPECT 0
        COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=1000 ${man_program} -l -P cat "${page}")
    set(headings "\n${utf8_text}")
  else()
    execute_process(COMMAND gzip -dc "${page}" OUTPUT_VARIABLE text)
    if(NOT text MATCHES "\n\\.SH NAME\n${program} \\\\- [a-z]")
      fail("${page} has no NAME section:\n${text}")
    endif()
    set(utf8_text "${text}")
    string(REGEX REPLACE "\n\\.SH \"?([A-Z ]+)\"?\n" "\n\\1\n" headings "${text}")
    string(REPLACE "\\-" "-" text "${text}")
  endif()
  if(MAN_PAGES)
    # Brackets become blanks: in a CMake list they would join the matches.
    string(REGEX REPLACE "[][]" " " words " ${help}")
    string(REGEX MATCHALL "[ |(]--?[a-z][a-z-]*" options "${words}")
    foreach(option IN LISTS options)
      string(SUBSTRING "${option}" 1 -1 option)
      string(FIND "${text}" "${option}" at)
      if(at EQUAL -1)
        fail("the manual page of ${program} lacks ${option}:\n${text}")
      endif()
    endforeach()
    if(help MATCHES "^Usage: " AND NOT text MATCHES "SYNOPSIS")
      fail("the manual page of ${program} has no SYNOPSIS:\n${text}")
    endif()
    foreach(section ENVIRONMENT FILES EXAMPLES "SEE ALSO")
      string(FIND "${headings}" "\n${section}\n" at)
      if(at EQUAL -1)
        fail("the manual page of ${program} has no section ${section}:\n${utf8_text}")
      endif()
    endforeach()
    foreach(character IN LISTS wide)
      string(FIND "${utf8_text}" "${character}" at)
      if(at EQUAL -1)
        fail("the manual page of ${program} lost \"${character}\" of its --help:\n${utf8_text}")
      endif()
    endforeach()
  endif()

  set(completion "${work}/prefix/share/bash-completion/completions/${program}")
  run("load the completion of ${program}" registered ignored EXPECT 0
      COMMAND bash --norc --noprofile -c "source \"$1\" && complete -p ${program}" bash "${completion}")
  if(NOT registered MATCHES "^complete -F [A-Za-z_]+ ${program}\n$")
    fail("the completion of ${program} registers: ${registered}")
  endif()
endforeach()
# Without a help beyond ASCII the check above would check nothing (lxcomm-peer's help names a "ü").
if(MAN_PAGES AND NOT wide_characters)
  fail("no program's --help holds a character beyond ASCII")
endif()
file(REMOVE_RECURSE "${work}")
