# Writes OUTPUT, the bash completion of PROGRAM, from the program's own --help, through the template
# completion.bash.in beside this file. From the help text it takes:
#   commands  the word after the program's name (and options in brackets) at the start of a usage line
#             ("lxcomm-peer [--verbose] send DIR ...");
#   options   every -x or --word; a command's own are those on its usage lines;
#   values    what follows an option: alternatives ("--via com|xpcom") are offered, a DIR gives folders,
#             a PATH, FILE or MODULE gives files, any other placeholder in capitals (N, MS) gives nothing.
# Run at build time: cmake -DPROGRAM=... -DNAME=... -DOUTPUT=... -P this file
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${PROGRAM}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${status}): ${errors}")
endif()

# The -x and --word options in `text`, each once, in order of appearance.
function(options_in text out)
  string(REGEX MATCHALL "[ \t\n(|,'\"]--?[A-Za-z][A-Za-z0-9-]*" found " ${text}")
  set(words "")
  foreach(match IN LISTS found)
    string(SUBSTRING "${match}" 1 -1 word)
    list(APPEND words ${word})
  endforeach()
  list(REMOVE_DUPLICATES words)
  list(JOIN words " " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()

# One list element a line: semicolons would split a line and brackets would join lines, so neither is kept
# as it is while the lines are lists (no option name holds either).
string(ASCII 1 open)
string(ASCII 2 close)
string(REPLACE ";" "," help "${help}")
# Brackets only group; as blanks they keep CMake lists whole and separate words like any blank.
string(REPLACE "[" " " words "${help}")
string(REPLACE "]" " " words "${words}")
string(REPLACE "[" "${open}" lines "${help}")
string(REPLACE "]" "${close}" lines "${lines}")
string(REPLACE "\n" ";" lines "${lines}")
# A command may follow options in brackets ("lxcomm-peer [--verbose] send ...").
set(usage "^[ \t]*(([Uu]sage|or):[ \t]*)?${NAME}([ \t]+${open}[^${close}]*${close})*[ \t]+([a-z][a-z0-9-]*)")
set(commands "")
set(command_lines "")
foreach(line IN LISTS lines)
  if(line MATCHES "${usage}")
    set(command "${CMAKE_MATCH_4}")
    list(APPEND commands ${command})
    string(REPLACE "${open}" " " line "${line}")
    string(REPLACE "${close}" " " line "${line}")
    string(APPEND lines_of_${command} " ${line}")
  endif()
endforeach()
list(REMOVE_DUPLICATES commands)

options_in("${words}" all_options)
set(LX_OPTIONS "[_]='${all_options}'")
foreach(command IN LISTS commands)
  options_in("${lines_of_${command}}" command_options)
  string(APPEND LX_OPTIONS " [${command}]='${command_options}'")
endforeach()
list(JOIN commands " " LX_COMMANDS)

set(LX_VALUES "")
set(seen "")
string(REGEX MATCHALL "[ \t\n(|,'\"]--?[A-Za-z][A-Za-z0-9-]*[ =][A-Za-z0-9_|]+" pairs " ${words}")
foreach(pair IN LISTS pairs)
  string(REGEX MATCH "^.(--?[A-Za-z][A-Za-z0-9-]*)[ =](.*)$" ignored "${pair}")
  set(option "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(option IN_LIST seen)
    continue()
  endif()
  if(value MATCHES "^[a-z0-9]+(\\|[a-z0-9]+)+$")
    string(REPLACE "|" " " value "${value}")
  elseif(value MATCHES "^(DIR|FOLDER)$")
    set(value "@folders")
  elseif(value MATCHES "^(PATH|FILE|MODULE)$")
    set(value "@files")
  elseif(value MATCHES "^[A-Z][A-Z_]*$")
    set(value "")
  else()
    continue()
  endif()
  list(APPEND seen "${option}")
  string(APPEND LX_VALUES " [${option}]='${value}'")
endforeach()

string(MAKE_C_IDENTIFIER "_${NAME}" LX_FUNCTION)
set(LX_PROGRAM "${NAME}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/completion.bash.in" "${OUTPUT}" @ONLY)
