// The desktop of the kiosk computer: the user's default web browser and the
// file explorer. Both are started from an argument vector (or the system's
// own call) and left to run; nothing waits for them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <string>

namespace edge {

// Opens `url` in the default web browser. Throws when no opener can be
// started.
void open_in_default_browser(const boost::asio::any_io_executor& ex, const std::string& url);

// Whether this platform has the file explorer the customer folders open in
// (Windows only).
bool folder_explorer_available();

// Starts the file explorer on `folder`. Throws when it cannot be started.
void open_in_file_explorer(const boost::asio::any_io_executor& ex,
                           const std::filesystem::path& folder);

}  // namespace edge
