# Writes a help2man include file whose COMMANDS section holds the --help text
# of every qiro subcommand, so that `man qiro` shows each command's arguments.
# The subcommands are read from `qiro --help`, so a new command appears
# without a change here.
#
# Usage: cmake -DQIRO=/path/to/qiro -DOUTPUT=commands.h2m -P qiro_man_commands.cmake

function(qiro_help out)
  execute_process(COMMAND "${QIRO}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${QIRO} ${ARGN} --help failed (${status})")
  endif()
  # The usage line names the program as it was started here.
  string(REPLACE "${QIRO}" "qiro" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff: backslashes and hyphens escaped, lines that start with a control
# character neutralised.
function(to_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

qiro_help(overview)
string(FIND "${overview}" "Subcommands:" start)
if(start EQUAL -1)
  message(FATAL_ERROR "qiro --help lists no subcommands")
endif()
string(SUBSTRING "${overview}" ${start} -1 listing)
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" entries "${listing}")

set(content "[COMMANDS]\n")
foreach(entry IN LISTS entries)
  string(STRIP "${entry}" command)
  qiro_help(help ${command})
  string(STRIP "${help}" help)
  # First line: what the command does; the rest: usage and arguments.
  string(FIND "${help}" "\n" end_of_summary)
  string(SUBSTRING "${help}" 0 ${end_of_summary} summary)
  string(SUBSTRING "${help}" ${end_of_summary} -1 details)
  string(STRIP "${details}" details)
  to_roff(summary "${summary}")
  to_roff(details "${details}")
  string(APPEND content ".SS \"qiro ${command}\"\n${summary}\n.PP\n.nf\n${details}\n.fi\n")
endforeach()
file(WRITE "${OUTPUT}" "${content}")
