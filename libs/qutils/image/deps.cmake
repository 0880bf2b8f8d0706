# Libraries the image area links: libpng, libjpeg (interface 62), libtiff and zlib.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(ZLIB REQUIRED)
target_link_libraries(qutils PUBLIC PNG::PNG JPEG::JPEG TIFF::TIFF ZLIB::ZLIB)
