# The warnings every target is built with (errors with BREVONIX_WERROR), and the stricter rule for
# the code that ships: the libraries, the driver and every program keep implicit narrowing out.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow)
if(BREVONIX_WERROR)
  add_compile_options(-Werror)
endif()

# brevonix_strict_conversions(<target>...): -Wconversion on the targets' own sources.
function(brevonix_strict_conversions)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wconversion>)
  endforeach()
endfunction()
