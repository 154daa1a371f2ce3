# Writes the manual page pwk(1) from the tool's own help, so that the page
# says exactly what `pwk help` says: run as
#   cmake -DPWK=path/to/pwk -DVERSION=x.y.z -DOUT=pwk.1 -P make_man_page.cmake
# The overview gives the commands; `pwk help NAME` gives each one's synopsis
# and text.

# Roff reads a backslash as an escape and a line starting with a dot or an
# apostrophe as a request: both are escaped, so the text prints as it stands.
function(roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(run_help out)
  execute_process(COMMAND ${PWK} help ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pwk help ${ARGN} failed (${result})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_help(overview)
string(REGEX MATCH "\ncommands:\n(.*)\n\n" listing "${overview}")
string(REGEX REPLACE "^\ncommands:\n" "" listing "${CMAKE_MATCH_0}")
string(REGEX MATCH "\n\n(Exit codes:[^\n]*)" exit_codes "${overview}")
set(exit_codes "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" lines "${listing}")

set(page ".TH PWK 1 \"\" \"pwk ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\npwk \\- work with Pinewick database files from the command line\n")
string(APPEND page ".SH SYNOPSIS\n.B pwk\n.I COMMAND\n[\\fIARGUMENTS\\fR]\n.br\n.B pwk help\n[\\fICOMMAND\\fR]\n.br\n.B pwk \\-\\-version\n")
string(APPEND page ".SH DESCRIPTION\n")
string(APPEND page "pwk creates, fills, reads, checks and salvages the tables of Pinewick files, through the same\n")
string(APPEND page "driver that programs use. Each command is described below, as \\fBpwk help\\fR \\fICOMMAND\\fR prints it.\n")
string(APPEND page ".SH COMMANDS\n")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^  ([a-z]+)" found "${line}")
  if(NOT found)
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  run_help(help ${name})
  string(REGEX MATCH "^usage: pwk ([^\n]*)\n\n" usage "${help}")
  set(synopsis "${CMAKE_MATCH_1}")
  string(LENGTH "${usage}" skip)
  string(SUBSTRING "${help}" ${skip} -1 body)
  string(STRIP "${body}" body)
  roff_text("${synopsis}" synopsis)
  roff_text("${body}" body)
  string(APPEND page ".SS pwk ${synopsis}\n.nf\n${body}\n.fi\n")
endforeach()
roff_text("${exit_codes}" exit_codes)
string(APPEND page ".SH EXIT STATUS\n${exit_codes}\n")
string(APPEND page ".SH ENVIRONMENT\n.TP\n.B PWK_OWNER\nthe owner (password) of an enciphered file; without it pwk asks on the terminal.\n")
file(WRITE "${OUT}" "${page}")
