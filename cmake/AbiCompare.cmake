# Records the ABI of the platform library with abidw, and either writes it as the baseline (MODE=write) or
# compares it with the baseline (MODE=check), failing with abidiff's report on any difference.
#   cmake -DMODE=write|check -DABIDW=... -DABIDIFF=... -DLIBRARY=... -DHEADER_LIST=... -DSOURCE_DIR=...
#         -DBASELINE=... -DREFRESH=<the command that writes the baseline> [-DWORK_DIR=...] -P AbiCompare.cmake
foreach(tool ABIDW ABIDIFF)
  if(NOT ${tool})
    message(FATAL_ERROR "abidw and abidiff are needed (Debian package abigail-tools; scripts/setup installs it)")
  endif()
endforeach()

# The exported functions and variables and the types they reach, of which only those the installed headers
# define are described whole. Nothing that varies between two builds of the same source is written: no
# paths of the build, no line numbers, types named by a hash of themselves rather than by their order.
file(STRINGS ${HEADER_LIST} headers)
set(record ${ABIDW} --exported-interfaces-only --drop-private-types --no-corpus-path --no-comp-dir-path
  --no-show-locs --type-id-style hash)
foreach(header IN LISTS headers)
  list(APPEND record --hf ${header})
endforeach()

# Writes the ABI of LIBRARY to `file`, with source paths relative to the source folder.
function(record_abi file)
  execute_process(COMMAND ${record} --out-file ${file} ${LIBRARY} RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "abidw failed (${status}):\n${errors}")
  endif()
  file(READ ${file} text)
  string(REPLACE " path='${SOURCE_DIR}/" " path='" text "${text}")
  file(WRITE ${file} "${text}")
endfunction()

if(MODE STREQUAL "write")
  get_filename_component(folder ${BASELINE} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  record_abi(${BASELINE})
  message(STATUS "Wrote ${BASELINE}")
  return()
endif()

file(MAKE_DIRECTORY ${WORK_DIR})
get_filename_component(name ${BASELINE} NAME)
set(current ${WORK_DIR}/${name})
record_abi(${current})
set(compare ${ABIDIFF} ${BASELINE} ${current})
execute_process(COMMAND ${compare} RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  # abidiff's report as it wrote it (an error message would rewrap it), then what to do.
  list(JOIN compare " " shown)
  message("${report}${errors}")
  message(FATAL_ERROR "The ABI of ${LIBRARY} differs from the baseline (abidiff status ${status}).\n"
    "Compared with: ${shown}\n"
    "If the change is deliberate, refresh the baseline and commit it with the change:\n  ${REFRESH}")
endif()
message(STATUS "The ABI matches ${BASELINE}")
