# g++ 12 takes Asio's coroutine frame allocator for a mismatched new/delete
# pair when it inlines a route coroutine into its handler; the frames are
# allocated and freed by the same awaitable_frame_base operators.
target_compile_options(${QM_LIB} PRIVATE -Wno-mismatched-new-delete)
