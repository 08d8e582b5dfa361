# Writes OUTPUT, the manual page of PROGRAM, with help2man (HELP2MAN) from the program's own --help, its NAME line
# being DESCRIPTION, and the sections that no help holds (ENVIRONMENT, FILES, EXAMPLES, SEE ALSO) from INCLUDE, a
# help2man include file (tools/man/PROGRAM.h2m). help2man takes the version from `PROGRAM --version` where the
# program answers that with VERSION; otherwise it is told VERSION. It runs the program and writes the page in a
# UTF-8 locale, so that text beyond ASCII in a help comes through as it is. A program whose --help fails fails
# the build.
# Run at build time:
#   cmake -DHELP2MAN=... -DPROGRAM=... -DVERSION=... -DDESCRIPTION=... -DINCLUDE=... -DOUTPUT=... -P this file
cmake_minimum_required(VERSION 3.25)
set(ENV{LC_ALL} C.UTF-8)
execute_process(COMMAND "${PROGRAM}" --version RESULT_VARIABLE status OUTPUT_VARIABLE answer ERROR_QUIET)
string(FIND "${answer}" "${VERSION}" at)
set(version_arguments --version-string=${VERSION})
if(status EQUAL 0 AND at GREATER -1)
  set(version_arguments "")
endif()
execute_process(
  COMMAND "${HELP2MAN}" --no-info --locale=C.UTF-8 ${version_arguments} "--name=${DESCRIPTION}"
          "--include=${INCLUDE}" "--output=${OUTPUT}.new" "${PROGRAM}"
  RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.new")
  message(FATAL_ERROR "help2man could not make the manual page of ${PROGRAM} from its --help:\n${errors}")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
