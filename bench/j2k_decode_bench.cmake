# Peers of the JPEG 2000 decoding benchmark: OpenJPEG and Grok, linked here only.
target_link_libraries(${name} PRIVATE opencv_imgcodecs openjp2 grokj2k)
