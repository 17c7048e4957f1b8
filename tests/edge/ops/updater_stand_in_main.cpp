// The programs around the updater in its tests, played by one small program
// that runs on Linux and Windows alike:
//   updater_stand_in --sleep-ms N   the app the updater waits for: ends after N ms;
//   updater_stand_in --until FILE   the same app, ending once FILE exists;
//   <copy> with arguments           the installer: prints its arguments, a second
//                                   line and a line on standard error, and exits
//                                   with the status in the file "<copy>.status";
//   <copy> without arguments        the app started again: writes its working
//                                   folder into the file named in "<copy>.marker"
//                                   (whole, through a rename).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The files this program reads and writes hold UTF-8 text.
fs::path from_utf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string to_utf8(const fs::path& p) {
  const std::u8string text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::string beside(const char* program, const char* suffix) {
  std::ifstream in(fs::path(program) += suffix, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--sleep-ms") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--until") {
    while (!fs::exists(from_utf8(argv[2]))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  if (argc == 1) {
    const fs::path marker = from_utf8(beside(argv[0], ".marker"));
    fs::path tmp = marker;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary);
      out << to_utf8(fs::current_path()) << "\n";
    }
    fs::rename(tmp, marker);
    return 0;
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  std::cout << "args: " << args << "\nsecond line\n" << std::flush;
  std::cerr << "to stderr\n" << std::flush;
  const std::string status = beside(argv[0], ".status");
  return status.empty() ? 0 : std::stoi(status);
}
