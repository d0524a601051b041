# Every external library the project links, each behind one interface target
# named qx_deps_<name>. Folders link only the ones they use.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc ml photo imgcodecs calib3d)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system timer date_time program_options)
find_package(dlib REQUIRED)
find_package(jsoncpp REQUIRED)
find_package(pugixml REQUIRED)
if(LUMIVEX_TESTS)
  find_package(GTest REQUIRED)
endif()

add_library(qx_deps_opencv INTERFACE)
target_include_directories(qx_deps_opencv SYSTEM INTERFACE ${OpenCV_INCLUDE_DIRS})
target_link_libraries(qx_deps_opencv INTERFACE opencv_core opencv_imgproc opencv_ml opencv_photo)

add_library(qx_deps_boost INTERFACE)
target_link_libraries(qx_deps_boost INTERFACE Boost::thread Boost::system Boost::timer
                      Boost::date_time Boost::program_options Threads::Threads)

add_library(qx_deps_openssl INTERFACE)
target_link_libraries(qx_deps_openssl INTERFACE OpenSSL::Crypto)

add_library(qx_deps_dlib INTERFACE)
target_link_libraries(qx_deps_dlib INTERFACE dlib::dlib)

add_library(qx_deps_jsoncpp INTERFACE)
target_link_libraries(qx_deps_jsoncpp INTERFACE JsonCpp::JsonCpp)

add_library(qx_deps_pugixml INTERFACE)
target_link_libraries(qx_deps_pugixml INTERFACE pugixml::pugixml)

# Debian's TinyXML is built with its std::string interface; the define must match
# or the classes' layout differs from the library's.
add_library(qx_deps_tinyxml INTERFACE)
target_compile_definitions(qx_deps_tinyxml INTERFACE TIXML_USE_STL)
target_link_libraries(qx_deps_tinyxml INTERFACE tinyxml)

# RapidXml is header-only (/usr/include/rapidxml).
add_library(qx_deps_rapidxml INTERFACE)

add_library(qx_deps_jpeg INTERFACE)
target_link_libraries(qx_deps_jpeg INTERFACE JPEG::JPEG)

add_library(qx_deps_tiff INTERFACE)
target_link_libraries(qx_deps_tiff INTERFACE TIFF::TIFF)

add_library(qx_deps_zlib INTERFACE)
target_link_libraries(qx_deps_zlib INTERFACE ZLIB::ZLIB)

# newmat from Debian: double precision only.
add_library(qx_deps_newmat INTERFACE)
target_include_directories(qx_deps_newmat SYSTEM INTERFACE /usr/include/newmat)
target_link_libraries(qx_deps_newmat INTERFACE newmat)

add_library(qx_deps_lodepng INTERFACE)
target_link_libraries(qx_deps_lodepng INTERFACE lodepng)

# The IJG library with the lossless process in 8-, 12- and 16-bit builds, as GDCM
# ships it (symbols renamed per build, headers under gdcm-3.0/gdcmjpeg/<bits>).
find_path(QX_IJG_INCLUDE_DIR gdcmjpeg/16/jpeglib.h PATH_SUFFIXES gdcm-3.0 REQUIRED)
find_library(QX_IJG8_LIBRARY gdcmjpeg8 REQUIRED)
find_library(QX_IJG12_LIBRARY gdcmjpeg12 REQUIRED)
find_library(QX_IJG16_LIBRARY gdcmjpeg16 REQUIRED)
add_library(qx_deps_ijg INTERFACE)
target_include_directories(qx_deps_ijg SYSTEM INTERFACE ${QX_IJG_INCLUDE_DIR})
target_link_libraries(qx_deps_ijg INTERFACE ${QX_IJG8_LIBRARY} ${QX_IJG12_LIBRARY} ${QX_IJG16_LIBRARY})
