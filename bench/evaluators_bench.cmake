target_link_libraries(${name} PRIVATE opencv_imgcodecs qx_deps_dlib)
target_compile_definitions(${name} PRIVATE LANDMARK_MODEL_SOURCE="${LUMIVEX_LANDMARK_SOURCE}")
