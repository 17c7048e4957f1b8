/*
 * Publishes the browser's shared textures through Spout. open() must succeed before send() can
 * publish, since send() opens the handles on the device interface obtained there; close() shuts
 * down the kit but keeps that interface until destruction.
 */
#include "shell/spout_win32.h"

#include <d3d11_1.h>

#include <cstdio>

namespace shell {

std::string SpoutSender::open(const std::string& sender_name) {
  if (!_kit.OpenDirectX11(nullptr)) return "FATAL: SpoutDX OpenDirectX11 failed";
  _kit.SetSenderName(sender_name.c_str());
  ID3D11Device* device = _kit.GetDX11Device();
  // QueryInterface adds a reference, which the destructor gives back.
  if (!device || FAILED(device->QueryInterface(__uuidof(ID3D11Device1),
                                               reinterpret_cast<void**>(&_device1)))) {
    _device1 = nullptr;
    return "FATAL: no ID3D11Device1, cannot open shared handles";
  }
  _open = true;
  return {};
}

bool SpoutSender::send(HANDLE shared_handle) {
  if (!_device1) return false;
  ID3D11Texture2D* texture = nullptr;
  HRESULT hr = _device1->OpenSharedResource1(shared_handle, __uuidof(ID3D11Texture2D),
                                             reinterpret_cast<void**>(&texture));
  if (FAILED(hr)) {
    // A failure could repeat with each frame, so one line is written per sender object.
    if (!_failure_reported) {
      std::fprintf(stderr, "OpenSharedResource1 failed hr=%08lx\n", static_cast<unsigned long>(hr));
      _failure_reported = true;
    }
    if (texture) texture->Release();
    return false;
  }
  _kit.SendTexture(texture);
  // Opening the handle created a new reference, so it is dropped after sending or textures would
  // pile up.
  texture->Release();
  return true;
}

void SpoutSender::close() {
  if (!_open) return;
  _kit.ReleaseSender();
  _kit.CloseDirectX11();
  _open = false;
}

SpoutSender::~SpoutSender() {
  if (_device1) _device1->Release();
}

}  // namespace shell
