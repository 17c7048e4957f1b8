# Boost.Beast, Boost.Asio and Boost.URL are used header-only (Boost.URL's
# compiled part is built into this library from its source header).
target_link_libraries(${QM_LIB} PUBLIC Boost::boost Threads::Threads)
target_compile_definitions(${QM_LIB} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_URL_NO_LIB)
