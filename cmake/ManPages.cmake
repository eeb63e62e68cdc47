# Manual pages, all carrying the project's version: the programs' pages (sections 1 and 8) as
# written in docs/man with the version put into their title line, and the C API's pages
# (section 3) generated from docs/man3/pages.txt and the two public headers. All land in
# ${CMAKE_BINARY_DIR}/man/man<section>, as they are installed.
set(BREVONIX_MAN_DIR ${CMAKE_BINARY_DIR}/man)
string(TIMESTAMP BREVONIX_MAN_DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH when set

set(BREVONIX_MAN_PROGRAMS ${BREVONIX_PROGRAMS})
if(BREVONIX_BUILD_WEB)
  list(APPEND BREVONIX_MAN_PROGRAMS brevonix-web)
endif()
foreach(program ${BREVONIX_MAN_PROGRAMS})
  string(REPLACE "brevonix-cli" "brevonix" name "${program}")
  # The file's name gives the section (brevonix-modbusd.8), as man names it when installed.
  file(GLOB source ${PROJECT_SOURCE_DIR}/docs/man/${name}.[18])
  list(LENGTH source found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "docs/man: one page ${name}.1 or ${name}.8 expected, found: ${source}")
  endif()
  get_filename_component(page ${source} NAME)
  string(REGEX REPLACE "^.*\\." "" section ${page})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  if(NOT text MATCHES "\\.TH [^ \n]+ ${section} ")
    message(FATAL_ERROR "docs/man/${page}: its .TH line does not give section ${section}")
  endif()
  # .TH NAME SECTION "date" "BREVONIX x.y" ...: the fourth field is the version.
  string(REGEX REPLACE "(\\.TH [^\n\"]+ \"[^\"]*\" )\"BREVONIX [^\"]*\"" "\\1\"BREVONIX ${PROJECT_VERSION}\""
         text "${text}")
  file(WRITE ${BREVONIX_MAN_DIR}/man${section}/${page} "${text}")
endforeach()

set(BREVONIX_MAN3_INPUTS ${PROJECT_SOURCE_DIR}/docs/man3/pages.txt
    ${PROJECT_SOURCE_DIR}/library/include/brevonix.h ${PROJECT_SOURCE_DIR}/platform/include/brevonix_events.h)
set(BREVONIX_MAN3_COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/docs/man3/generate.py
    --pages ${PROJECT_SOURCE_DIR}/docs/man3/pages.txt
    --header ${PROJECT_SOURCE_DIR}/library/include/brevonix.h
    --header ${PROJECT_SOURCE_DIR}/platform/include/brevonix_events.h
    --version ${PROJECT_VERSION})
add_custom_command(OUTPUT ${BREVONIX_MAN_DIR}/man3/brevonix.3
  COMMAND ${BREVONIX_MAN3_COMMAND} --date ${BREVONIX_MAN_DATE} --out ${BREVONIX_MAN_DIR}/man3
  DEPENDS ${BREVONIX_MAN3_INPUTS} ${PROJECT_SOURCE_DIR}/docs/man3/generate.py
  COMMENT "Writing the C API's manual pages")
add_custom_target(brevonix-man3 ALL DEPENDS ${BREVONIX_MAN_DIR}/man3/brevonix.3)
