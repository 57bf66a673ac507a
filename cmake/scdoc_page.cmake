# SPDX-License-Identifier: LGPL-2.1-or-later
# One man page from its scdoc source:
#   cmake -DSCDOC=scdoc -DSRC=page.1.scd -DOUT=page.1 -P scdoc_page.cmake
# A page with a table starts with the line that tells man to run tbl ('\" t):
# without it the table is not laid out and groff warns. Table text is set
# ragged right (.na ... .ad): a narrow column cannot be justified, and groff
# warns about every such line.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SRC} OUTPUT_VARIABLE page RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scdoc failed on ${SRC}")
endif()
string(FIND "${page}" "\n.TS" table)
if(table GREATER -1)
  string(REPLACE "\n.TS\n" "\n.na\n.TS\n" page "${page}")
  string(REPLACE "\n.TE\n" "\n.TE\n.ad\n" page "${page}")
  set(page "'\\\" t\n${page}")
endif()
file(WRITE ${OUT} "${page}")
