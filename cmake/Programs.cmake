# What every program shares: the project's version for --version, and the tools library (value
# grammar, signals, service notices and log), for the programs built (BREVONIX_PROGRAMS).
foreach(program ${BREVONIX_PROGRAMS})
  target_compile_definitions(${program} PRIVATE BREVONIX_VERSION="${PROJECT_VERSION}")
  if(NOT program STREQUAL "brevonix-console")
    target_link_libraries(${program} PRIVATE brevonix-tools)
  endif()
endforeach()
