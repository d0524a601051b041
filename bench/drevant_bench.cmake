target_link_libraries(${name} PRIVATE opencv_imgcodecs qx_deps_dlib)
add_dependencies(${name} qx_landmark_model)
target_compile_definitions(${name} PRIVATE
  LANDMARK_MODEL_FILE="${LUMIVEX_LANDMARK_MODEL}" LANDMARK_MODEL_SOURCE="${LUMIVEX_LANDMARK_SOURCE}")
