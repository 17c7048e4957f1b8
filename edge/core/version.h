// The version record and the update signature check. Both files ship in
// edge/config and are read again on every call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "edge/core/json_io.h"

namespace edge {

// The folder of the shipped files of this process (edge/config under the
// install root, absolute with links resolved).
const std::filesystem::path& version_config_dir();

// The record of version.json, unchanged: software_id, version, build_date,
// channel. FileError "Version file not found: <path>"; ValueError when the
// file is not JSON.
ojson get_version();
ojson get_version(const std::filesystem::path& config_dir);

// True when `latest` is a strictly higher dotted version than `current`
// (1.10 > 1.9, 1.2.0 > 1.2). ValueError for a part that is not an integer.
bool compare_versions(const std::string& latest, const std::string& current);

// An Ed25519 verification key.
struct UpdatePublicKey {
  std::array<std::uint8_t, 32> bytes{};
};

// The key of update_pubkey.pem: 64 hexadecimal digits with white space around
// them. FileError "Update public key not found: <path>"; ValueError for text
// that is not hexadecimal or a key that is not 32 bytes.
UpdatePublicKey get_update_public_key();
UpdatePublicKey get_update_public_key(const std::filesystem::path& config_dir);

// True when `signature` (raw 64 bytes) is a valid Ed25519 signature of `data`
// under the update public key; false when it is not. Errors of the key and a
// signature that is not 64 bytes throw.
bool verify_signature(std::string_view data, std::string_view signature);
bool verify_signature(std::string_view data, std::string_view signature,
                      const std::filesystem::path& config_dir);

}  // namespace edge
