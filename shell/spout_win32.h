// The Spout sender of an offscreen shell: each shared texture the browser
// paints is handed to the Spout kit's DirectX 11 sender.
#pragma once

#include <windows.h>

#include <string>

struct ID3D11Device;
struct ID3D11Device1;
struct ID3D11Texture2D;

// The Spout kit's DirectX 11 sender, as far as the shell uses it (declared
// from the kit's documented operations; the kit itself is linked on Windows).
class spoutDX {
 public:
  spoutDX();
  ~spoutDX();
  bool OpenDirectX11(ID3D11Device* device = nullptr);
  void CloseDirectX11();
  void SetSenderName(const char* name);
  ID3D11Device* GetDX11Device();
  bool SendTexture(ID3D11Texture2D* texture);
  void ReleaseSender();
};

namespace shell {

class SpoutSender {
 public:
  // Opens the kit's device and names the sender; returns the FATAL line
  // ("FATAL: SpoutDX OpenDirectX11 failed", "FATAL: no ID3D11Device1, cannot
  // open shared handles") on failure, empty on success.
  std::string open(const std::string& sender_name);
  // Publishes one shared texture; false when it could not be opened (the
  // first such failure is written to standard error once).
  bool send(HANDLE shared_handle);
  void close();
  ~SpoutSender();

 private:
  spoutDX _kit;
  ID3D11Device1* _device1 = nullptr;
  bool _failure_reported = false;
  bool _open = false;
};

}  // namespace shell
