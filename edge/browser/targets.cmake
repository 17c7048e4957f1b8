# The window controllers run on Boost.Asio coroutines (header-only).
target_link_libraries(${QM_LIB} PUBLIC Boost::boost)
# g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete
# pair when it inlines one of the window coroutines into another (as in the
# operator routes); the frames are allocated and freed by the same
# awaitable_frame_base operators.
set_source_files_properties(${CMAKE_SOURCE_DIR}/edge/browser/window_ops.cpp
                            PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
