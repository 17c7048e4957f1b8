// The installation build's tool for encrypted JSON files. It finds the file
// key exactly as the program does (QUILLMOTE_FILE_KEY, else the key file under
// data/config of the install root).
//
//   secure_json_tool encrypt FILE...      encrypt plain files in place
//   secure_json_tool is-encrypted FILE    exit 0 when encrypted, 1 when plain
//   secure_json_tool cat FILE             print the plaintext (either form)
//   secure_json_tool key-path             print where the file key is kept
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/secure_json.h"

namespace sj = edge::secure_json;

namespace {

int usage() {
  std::cerr << "usage: secure_json_tool encrypt FILE...\n"
               "       secure_json_tool is-encrypted FILE\n"
               "       secure_json_tool cat FILE\n"
               "       secure_json_tool key-path\n";
  return 2;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "key-path" && args.size() == 1) {
    std::cout << sj::key_path(edge::paths().project_root).string() << "\n";
    return 0;
  }
  if (cmd == "encrypt" && args.size() >= 2) {
    for (size_t i = 1; i < args.size(); ++i) {
      bool changed = sj::encrypt_file(args[i], edge::process_file_key());
      // An encryption step that silently did nothing must not pass for one that worked.
      if (!sj::is_encrypted(args[i])) {
        std::cerr << "secure_json_tool: " << args[i] << " is still not encrypted\n";
        return 1;
      }
      std::cout << (changed ? "encrypted " : "already encrypted ") << args[i] << "\n";
    }
    return 0;
  }
  if (cmd == "is-encrypted" && args.size() == 2) {
    bool enc = sj::is_encrypted(args[1]);
    std::cout << (enc ? "encrypted" : "plain") << "\n";
    return enc ? 0 : 1;
  }
  if (cmd == "cat" && args.size() == 2) {
    std::string bytes = sj::plaintext(args[1], edge::process_file_key());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "secure_json_tool: " << e.what() << "\n";
    return 1;
  }
}
