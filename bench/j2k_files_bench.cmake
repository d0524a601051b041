# The whole-process benchmark runs the file program beside the command-line peers.
target_link_libraries(j2k_files_bench PRIVATE qx_deps_lodepng opencv_imgcodecs)
target_compile_definitions(j2k_files_bench PRIVATE QX_J2K_FILE_PROGRAM="$<TARGET_FILE:qx_j2k_file>")
add_dependencies(j2k_files_bench qx_j2k_file)
