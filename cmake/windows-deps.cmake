# Imported targets for the Windows build of marvane, from the static libraries that
# scripts/build-windows.sh cross-builds into MARVANE_WIN_PREFIX. They carry the names of
# the host build's targets so the folders' CMakeLists need no Windows branches.
set(_p ${MARVANE_WIN_PREFIX})
foreach(f lib/libssl.a lib/libcrypto.a lib/libnghttp2.a lib/libidn2.a include/boost/version.hpp)
  if(NOT EXISTS ${_p}/${f})
    message(FATAL_ERROR "${_p}/${f} is missing: run scripts/build-windows.sh --deps-only")
  endif()
endforeach()

find_package(Threads REQUIRED)

function(_marvane_win_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_p}/lib/${file}
    INTERFACE_INCLUDE_DIRECTORIES ${_p}/include
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()

# OpenSSL's Windows code reads the system stores and the registry.
_marvane_win_lib(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 advapi32 user32 bcrypt)
_marvane_win_lib(OpenSSL::SSL libssl.a OpenSSL::Crypto)
_marvane_win_lib(PkgConfig::NGHTTP2 libnghttp2.a)
set_property(TARGET PkgConfig::NGHTTP2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP2_STATICLIB)
# The HTTP/3 path: GnuTLS (with nettle, hogweed and GMP) as the QUIC TLS engine, nghttp3's
# QPACK, zlib from Debian's mingw package.
_marvane_win_lib(marvane_win_gmp libgmp.a)
_marvane_win_lib(marvane_win_nettle libnettle.a marvane_win_gmp)
_marvane_win_lib(marvane_win_hogweed libhogweed.a marvane_win_nettle marvane_win_gmp)
_marvane_win_lib(PkgConfig::GNUTLS libgnutls.a marvane_win_hogweed marvane_win_nettle marvane_win_gmp ws2_32 crypt32 ncrypt)
_marvane_win_lib(PkgConfig::NGHTTP3 libnghttp3.a)
set_property(TARGET PkgConfig::NGHTTP3 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NGHTTP3_STATICLIB)
# Host names in requests: IDNA with UTS #46 processing.
_marvane_win_lib(PkgConfig::IDN2 libidn2.a)
set_property(TARGET PkgConfig::IDN2 APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS IDN2_STATIC)
add_library(ZLIB::ZLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES INTERFACE_LINK_LIBRARIES z)

# Boost is header-only here: Asio needs Winsock, and Boost.URL is compiled from its
# single-source header into one small library.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_p}/include
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WIN32_LEAN_AND_MEAN;NOMINMAX"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/boost_url_src.cpp CONTENT "#include <boost/url/src.hpp>\n")
add_library(marvane_boost_url STATIC ${CMAKE_BINARY_DIR}/boost_url_src.cpp)
target_link_libraries(marvane_boost_url PUBLIC Boost::headers)
target_compile_options(marvane_boost_url PRIVATE -w)
add_library(Boost::url ALIAS marvane_boost_url)

# printf-style formats with %zu need mingw's C99 stdio; g++ 12 misreports a memcpy overlap
# inside std::string for this target (-Wrestrict).
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)

# Asio, Beast and OpenSSL headers in one file exceed the default COFF section count.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)
