target_link_libraries(${name} PRIVATE opencv_imgcodecs opencv_objdetect)
target_compile_definitions(${name} PRIVATE VUZADOZURU_GENERATED_DIR="${PROJECT_BINARY_DIR}/src/vuzadozuru")
