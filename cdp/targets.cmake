# The DevTools client uses Boost.Asio (header-only) and nlohmann/json.
target_link_libraries(${QM_LIB} PUBLIC Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
