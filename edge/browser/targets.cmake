# The window controllers run on Boost.Asio coroutines (header-only).
find_package(Boost 1.81 REQUIRED)
target_link_libraries(${QM_LIB} PUBLIC Boost::boost)
