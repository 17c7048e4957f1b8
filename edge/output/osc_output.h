// The output transmitter: each body cycle's tracking results as OSC 1.0
// messages under "/quillmote/" and its bone rotations as a VMC bundle, in UDP
// datagrams to the receivers the operator's live `output` settings name.
// Runs on the body thread; stats() may be read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "edge/core/config.h"
#include "edge/core/snapshot_cell.h"
#include "edge/output/bone_types.h"
#include "edge/output/udp_socket.h"
#include "edge/tracking/body_detector.h"
#include "edge/tracking/pnp_solver.h"

namespace edge {

// The transmitter's counters: datagrams the system accepted per stream, the
// stamp of the last cycle that had a stream on, and the newest failure text
// ("" once a send succeeds again).
struct OutputStats {
  long long osc_packets = 0;
  long long vmc_packets = 0;
  std::int64_t last_send_ts_ms = 0;
  std::string last_error;
};

// {"osc_packets", "vmc_packets", "last_send_ts_ms", "last_error"}.
ojson to_json(const OutputStats& stats);

class OscOutput {
 public:
  // Monotonic seconds.
  using Clock = std::function<double()>;

  // `cfg_raw` gives the live settings dictionary; its `output` section is
  // read at every send, so a change applies on the next body cycle. Opens
  // the socket (RuntimeError when the system gives none).
  explicit OscOutput(std::function<RawSnapshot()> cfg_raw, Clock monotonic = steady_seconds);
  explicit OscOutput(const EdgeConfig& cfg, Clock monotonic = steady_seconds);

  // Sends one body cycle: the OSC groups while osc_enabled, then the VMC
  // bundle while vmc_enabled (with no `bones` given, a map solved from the
  // world landmarks alone). A refused datagram is counted as a failure and
  // logged on the change of state, never raised; a missing setting, a missing
  // `pose3d` while osc_send_3d is on or a value the encoder refuses is
  // raised, after the datagrams sent so far.
  void send_body(const BodyResult& body, const Pose3DResult* pose3d, int frame_w, int frame_h,
                 std::int64_t timestamp_ms, const BoneMap* bones = nullptr,
                 const HandsMap* hands = nullptr);

  // {"osc_packets", "vmc_packets", "last_send_ts_ms", "last_error"}, a new
  // mapping; callable from any thread; never raises.
  ojson stats() const { return to_json(counters()); }
  // The same values as a record: each whole, the four not necessarily of one moment.
  OutputStats counters() const;

  // One datagram; true when the system accepted it. `kind` is "osc" or "vmc".
  bool _send(std::string_view packet, const std::string& host, int port, std::string_view kind);
  void _send_osc(const Section& out, const BodyResult& body, const Pose3DResult* pose3d,
                 int frame_w, int frame_h, const HandsMap* hands);
  void _send_vmc(const Section& out, const Pose3DResult* pose3d, const BoneMap& bones);

  static double steady_seconds();

 private:
  struct Resolved {
    std::string host;
    double at_s;
    std::variant<std::uint32_t, std::string> address;
  };

  // Packs a group into bundles and sends them one datagram each.
  void _send_group(const std::vector<std::string>& messages, const std::string& host, int port);
  const std::variant<std::uint32_t, std::string>& _resolve(const std::string& host);
  void _set_error(std::string text);

  std::function<RawSnapshot()> _cfg_raw;
  Section _output;
  Clock _clock;
  UdpSocket _sock;
  double _t0;
  std::atomic<long long> _osc_packets{0};
  std::atomic<long long> _vmc_packets{0};
  std::atomic<std::int64_t> _last_send_ts_ms{0};
  // The body thread's copy of the failure text; published to stats() only
  // when it changes.
  std::string _last_error;
  SnapshotCell<std::string> _last_error_cell;
  bool _had_error = false;
  // Recent name lookups, so a slow or failing name service is asked at most
  // once per refresh interval instead of at every datagram.
  std::vector<Resolved> _resolved;
};

}  // namespace edge
