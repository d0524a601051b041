# Peers of the JPEG 2000 decoding benchmark: OpenJPEG and Grok, linked here only.
target_link_libraries(${name} PRIVATE qx_deps_lodepng openjp2 grokj2k)
