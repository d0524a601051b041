# Two C programs started as new processes: one linking libLumivex.so (kept in its
# NEEDED list although main calls nothing) and one linking nothing.
add_executable(startup_lumivex_host startup/lumivex_host.c)
target_link_libraries(startup_lumivex_host PRIVATE -Wl,--no-as-needed Lumivex -Wl,--as-needed)
add_executable(startup_empty_host startup/empty_host.c)
add_dependencies(startup_bench startup_lumivex_host startup_empty_host)
target_compile_definitions(startup_bench PRIVATE
  STARTUP_LUMIVEX_HOST="$<TARGET_FILE:startup_lumivex_host>" STARTUP_EMPTY_HOST="$<TARGET_FILE:startup_empty_host>")
