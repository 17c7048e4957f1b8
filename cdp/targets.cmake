# The DevTools client uses Boost.Asio (header-only) and nlohmann/json.
find_package(Boost 1.81 REQUIRED)
target_link_libraries(${QM_LIB} PUBLIC Boost::boost nlohmann_json::nlohmann_json Threads::Threads)
