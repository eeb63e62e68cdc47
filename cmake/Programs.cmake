# What every program shares: the project's version for --version, and the tools library (value
# grammar, signals, service notices).
foreach(program brevonix-unitsim brevonix-console brevonix-cli brevonix-modbusd brevonix-mqtt)
  target_compile_definitions(${program} PRIVATE BREVONIX_VERSION="${PROJECT_VERSION}")
endforeach()
foreach(program brevonix-unitsim brevonix-cli brevonix-modbusd brevonix-mqtt)
  target_link_libraries(${program} PRIVATE brevonix-tools)
endforeach()
