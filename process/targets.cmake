# Child processes and their pipes run on Boost.Asio (header-only).
target_link_libraries(${QM_LIB} PUBLIC Boost::boost Threads::Threads)
