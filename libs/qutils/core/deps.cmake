# Libraries the core area links.
find_package(Threads REQUIRED)
target_link_libraries(qutils PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
# zlib for the compressed streams.
find_package(ZLIB REQUIRED)
target_link_libraries(qutils PUBLIC ZLIB::ZLIB)
# Xlib for the progress and preview windows.
find_package(X11 REQUIRED)
target_link_libraries(qutils PUBLIC X11::X11)
