# The window controllers run on Boost.Asio coroutines (header-only).
target_link_libraries(${QM_LIB} PUBLIC Boost::boost)
