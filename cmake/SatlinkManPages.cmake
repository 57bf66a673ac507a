# SPDX-License-Identifier: LGPL-2.1-or-later
# Man pages are written in scdoc and turned into roff at build time: every
# NAME.SECTION.scd under the given folders becomes NAME.SECTION, installed in
# man/manSECTION, or in man/pt_BR/manSECTION when the page is written in
# Portuguese (its first heading is "NOME"): man shows a page in the reader's
# language and falls back on the English one.
#
# A page whose source names tables (@@name@@) is first written out whole by
# the program that owns them, declared with satlink_page_tables(SOURCE
# TARGET) (SOURCE as hub/satlink-hub.8.scd), into man/scd/SOURCE; scdoc reads
# that. The tests read those too. The program runs on the build machine: an
# i386 build on amd64 runs its own.
function(satlink_page_tables source target)
  set_property(GLOBAL PROPERTY SATLINK_PAGE_TABLES_${source} ${target})
endfunction()

function(satlink_man_pages)
  set(sources)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.scd)
    list(APPEND sources ${found})
  endforeach()
  list(SORT sources)
  if(NOT sources)
    return()
  endif()

  set(expanded)
  foreach(src IN LISTS sources)
    file(STRINGS ${src} tables REGEX "@@[a-z-]+@@")
    if(NOT tables)
      continue()
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${src})
    get_property(target GLOBAL PROPERTY SATLINK_PAGE_TABLES_${relative})
    if(NOT target)
      message(FATAL_ERROR "${src} names tables (@@...@@) but no program makes them (satlink_page_tables)")
    endif()
    set(out ${PROJECT_BINARY_DIR}/man/scd/${relative})
    get_filename_component(out_dir ${out} DIRECTORY)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND $<TARGET_FILE:${target}> ${src} ${out}
      DEPENDS ${src} ${target}
      COMMENT "Tables of ${relative}"
      VERBATIM)
    set(SATLINK_PAGE_SOURCE_${relative} ${out})
    list(APPEND expanded ${out})
  endforeach()
  if(expanded)
    add_custom_target(man_page_tables ALL DEPENDS ${expanded})
  endif()

  find_program(SCDOC_EXECUTABLE scdoc)
  if(NOT SCDOC_EXECUTABLE)
    message(WARNING "scdoc not found: man pages are neither built nor installed (apt-get install scdoc)")
    return()
  endif()

  set(pages)
  foreach(src IN LISTS sources)
    get_filename_component(page ${src} NAME_WLE)   # satlink-sim.1
    if(NOT page MATCHES "^[A-Za-z0-9._-]+\\.([1-9])$")
      message(FATAL_ERROR "${src}: a man page source is named NAME.SECTION.scd")
    endif()
    set(section ${CMAKE_MATCH_1})
    file(STRINGS ${src} first_heading REGEX "^# " LIMIT_COUNT 1)
    if(first_heading STREQUAL "# NOME")
      set(lang pt_BR/)
    else()
      set(lang "")
    endif()
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${src})
    set(input ${src})
    if(SATLINK_PAGE_SOURCE_${relative})
      set(input ${SATLINK_PAGE_SOURCE_${relative}})
    endif()
    set(out ${PROJECT_BINARY_DIR}/man/${lang}${page})
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/${lang}
      COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC_EXECUTABLE} -DSRC=${input} -DOUT=${out}
              -P ${PROJECT_SOURCE_DIR}/cmake/scdoc_page.cmake
      DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/scdoc_page.cmake
      COMMENT "Man page ${page}"
      VERBATIM)
    list(APPEND pages ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/${lang}man${section} COMPONENT tools)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
endfunction()
