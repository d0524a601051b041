# Peers of core_bench: libmcrypt (Rijndael) and OpenSSL (Base64).
find_library(MCRYPT_LIBRARY mcrypt REQUIRED)
target_link_libraries(core_bench PRIVATE ${MCRYPT_LIBRARY} qx_deps_openssl)
