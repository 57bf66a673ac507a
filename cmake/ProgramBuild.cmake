# SPDX-License-Identifier: LGPL-2.1-or-later
# Run at every build (cmake -P): writes OUT, the header naming the commit
# the programs are built from, and touches it only when that changed, so
# that a build after a commit says the new one and nothing else rebuilds.
# -DSOURCE=the source tree -DOUT=the header -DGIT=git's path (may be empty)
set(build "sem git")
if(GIT AND EXISTS "${SOURCE}/.git")
  execute_process(COMMAND ${GIT} -C ${SOURCE} describe --always --dirty=+
    OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND described)
    set(build "${described}")
  endif()
endif()
set(text "#define SATLINK_PROGRAM_BUILD \"${build}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
