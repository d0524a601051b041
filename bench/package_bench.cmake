# libjpeg is the peer the watermark stamping is compared with.
target_link_libraries(package_bench PRIVATE qx_deps_jpeg qx_deps_lodepng)
