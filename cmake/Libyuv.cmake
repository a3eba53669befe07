# libyuv (Debian's libyuv-dev: headers and the library, no pkg-config file): the picture road's
# scaling and BGRA conversion kernels, which pick their SSE/AVX2 variants at run time.
if(NOT TARGET Libyuv::Libyuv)
  find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(LIBYUV_LIBRARY NAMES yuv REQUIRED)
  add_library(Libyuv::Libyuv UNKNOWN IMPORTED GLOBAL)
  set_target_properties(Libyuv::Libyuv PROPERTIES
    IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
endif()
