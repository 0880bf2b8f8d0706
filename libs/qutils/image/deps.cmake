# Libraries the image area links: libpng, libjpeg (interface 62), libtiff, zlib, and OpenEXR 3 with Imath.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenEXR 3 REQUIRED CONFIG)
find_package(Imath 3 REQUIRED CONFIG)
target_link_libraries(qutils PUBLIC PNG::PNG JPEG::JPEG TIFF::TIFF ZLIB::ZLIB OpenEXR::OpenEXR Imath::Imath)
