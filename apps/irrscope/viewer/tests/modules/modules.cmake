# The headless selection count that the window tests check a saved file against.
add_executable(irrscope_selectcount ${area}/tests/modules/selectcount.cpp)
target_link_libraries(irrscope_selectcount PRIVATE irrviewer)
