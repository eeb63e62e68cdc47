# What every program shares: the project's version for --version, and the service helper for the
# two that run as services.
foreach(program brevonix-unitsim brevonix-console brevonix-cli brevonix-modbusd)
  target_compile_definitions(${program} PRIVATE BREVONIX_VERSION="${PROJECT_VERSION}")
endforeach()
target_link_libraries(brevonix-unitsim PRIVATE brevonix-service)
target_link_libraries(brevonix-modbusd PRIVATE brevonix-service)
