target_link_libraries(${name} PRIVATE opencv_imgcodecs opencv_imgproc)
