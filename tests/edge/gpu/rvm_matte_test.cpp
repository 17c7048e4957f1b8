/*
 * Runs RvmMatte against a scripted runtime and checks what it binds, what it returns and what it
 * logs. Loaded writes a dummy model file and installs a hook that creates fake sessions; each
 * session hands out a FakeBinding, which writes into a Recorder shared with the test. A test then
 * feeds plain frames through matte() and reads the Recorder to see the inputs of a given run. The
 * RvmMatteFile tests need no session: they call ensure_file() on temporary folders, partly with a
 * local HTTP server behind it.
 */
#include "edge/gpu/rvm_matte.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "edge/gpu/http_fetch.h"
#include "tests/edge/gpu/gpu_test_support.h"
#include "tests/edge/gpu/http_test_server.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using gpu_testing::FakeSession;
using gpu_testing::LogCapture;
using gpu_testing::ScriptedGpu;
using testing::TempFolder;
using testing::write_file;

// The id tells tensors apart, so a test can say which run and which output produced a state that
// is bound later.
struct FakeDevice : DeviceTensor {
  explicit FakeDevice(int id) : id(id) {}
  int id;
};

// Records every bind and answers a run with a matte of 0.25 everywhere and
// fresh device states.
struct Recorder {
  // The two bind_input overloads fill either host or device and leave the other empty; a null
  // device therefore means the value came from host memory.
  struct Bound {
    std::string name;
    std::optional<HostTensor> host;
    std::shared_ptr<DeviceTensor> device;
  };
  // A run that throws is recorded too, so it takes up an index here.
  std::vector<std::vector<Bound>> runs;  // inputs of each run
  std::vector<std::string> outputs;
  // Working list of the current binding round. Only clear_inputs() empties it; run() copies it
  // into runs.
  std::vector<Bound> inputs;
  // Grows over all runs and is not reset, so the tests that compare the whole list make a single
  // run.
  std::vector<std::string> host_outputs;
  // Starts at 1 so that 0 stays free to mean "no device tensor". A successful run uses four ids: 1
  // to 4 for the first, 5 to 8 for the second.
  int next_device = 1;
  // Works once: the run that fails switches it off again, and the next one succeeds.
  bool fail_next = false;
};

class FakeBinding : public IoBinding {
 public:
  explicit FakeBinding(std::shared_ptr<Recorder> r) : _r(std::move(r)) {}
  void clear_inputs() override { _r->inputs.clear(); }
  void bind_input(const std::string& n, const HostTensor& v) override {
    _r->inputs.push_back({n, v, nullptr});
  }
  void bind_input(const std::string& n, const std::shared_ptr<DeviceTensor>& v) override {
    _r->inputs.push_back({n, std::nullopt, v});
  }
  void bind_output_host(const std::string& n) override {
    _outputs.push_back(n);
    _r->host_outputs.push_back(n);
  }
  void bind_output_device(const std::string& n, int device_id) override {
    EXPECT_EQ(device_id, 0);
    _outputs.push_back(n);
  }
  void run() override {
    _r->runs.push_back(_r->inputs);
    _r->outputs = _outputs;
    if (_r->fail_next) {
      _r->fail_next = false;
      // The output names are dropped on failure as well as on success, so the next run's list
      // holds only what is bound for it.
      _outputs.clear();
      throw RuntimeError("run broke");
    }
    // Relies on src being the first input bound and on it lying in host memory; the matte takes
    // its height and width from shape[2] and shape[3].
    const HostTensor& src = *_r->inputs.at(0).host;
    _last.clear();
    BoundValue pha;
    // The matte has the element type of src, so a half-precision model also answers in half
    // precision and the code under test has to convert it.
    pha.host = HostTensor::filled({1, 1, src.shape[2], src.shape[3]}, src.type(), 0.25f);
    _last.push_back(pha);
    // The four states follow pha in the order r1o to r4o, which makes the first run's r1o id 1 and
    // its r4o id 4.
    for (int k = 0; k < 4; ++k) {
      BoundValue d;
      d.device = std::make_shared<FakeDevice>(_r->next_device++);
      _last.push_back(d);
    }
    _outputs.clear();
  }
  std::vector<BoundValue> outputs() override { return _last; }

 private:
  std::shared_ptr<Recorder> _r;
  std::vector<std::string> _outputs;
  std::vector<BoundValue> _last;
};

// The address is null, so a test that does not set one can only succeed with a model file already
// in the folder.
ojson matte_cfg(const std::string& device = "cuda") {
  return {{"model", "rvm.onnx"},        {"device", device},     {"encoder_short_side_px", 270},
          {"input_short_side_px", 720}, {"model_url", nullptr}, {"model_sha256", ""}};
}

// The hooks capture this, so the object has to stay where it was built. The matte is declared last
// and is therefore destroyed first, while the recorder, the runtime and the folder still exist.
struct Loaded {
  TempFolder models;
  ScriptedGpu gpu;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::unique_ptr<RvmMatte> matte;

  explicit Loaded(ElementType input = ElementType::float32, const std::string& device = "cuda") {
    write_file(models / "rvm.onnx", "model");
    gpu.loader->runtime->on_create = [this, input](const fs::path&, const ProviderChain& chain) {
      std::vector<std::string> names;
      // The fake session reports every requested provider as active, which is what lets
      // initialize() accept a "cuda" device here.
      for (const Provider& p : chain) names.push_back(p.name);
      auto s = std::make_shared<FakeSession>(names, input);
      s->make_binding = [this] { return std::make_unique<FakeBinding>(rec); };
      return s;
    };
    matte = std::make_unique<RvmMatte>(matte_cfg(device), models.path(), gpu.runtime);
    EXPECT_TRUE(matte->initialize());
  }
  // Without a run index it looks at the latest run, so at least one must have happened. An unbound
  // name throws with that name instead of returning something empty.
  const Recorder::Bound& input(const std::string& name, std::size_t run = SIZE_MAX) const {
    const auto& inputs = run == SIZE_MAX ? rec->runs.back() : rec->runs.at(run);
    for (const auto& b : inputs)
      if (b.name == name) return b;
    throw std::runtime_error("not bound: " + name);
  }
};

// cv::Mat takes rows before columns, hence the swapped arguments. The colour is in blue, green,
// red order.
cv::Mat frame(int w, int h) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)); }

// The short side 1080 is brought to 720, a factor of 2/3, so 1920 becomes 1280. The ratio handed
// to the model is 270 / 720 = 0.375.
TEST(RvmMatte, WorkedExampleScalesTheInputAndBringsTheMatteBackToFullSize) {
  Loaded m;
  const auto out = m.matte->matte(frame(1920, 1080));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), cv::Size(1920, 1080));
  EXPECT_EQ(out->type(), CV_32FC1);
  EXPECT_FLOAT_EQ(out->at<float>(500, 900), 0.25f);
  const HostTensor& src = *m.input("src").host;
  EXPECT_EQ(src.shape, (std::vector<std::int64_t>{1, 3, 720, 1280}));
  EXPECT_NEAR(src.data.at<float>(0), 30.0 / 255.0, 1e-6);               // red first
  // The tensor is planar, so the third channel starts after two planes of 720 x 1280 values.
  EXPECT_NEAR(src.data.at<float>(2 * 720 * 1280), 10.0 / 255.0, 1e-6);  // blue last
  EXPECT_FLOAT_EQ(m.input("downsample_ratio").host->data.at<float>(0), 0.375f);
  EXPECT_EQ(m.rec->outputs, (std::vector<std::string>{"pha", "r1o", "r2o", "r3o", "r4o"}));
  // On the GPU only the matte is fetched to the host; the four states are bound as device outputs.
  EXPECT_EQ(m.rec->host_outputs, std::vector<std::string>{"pha"});
}

TEST(RvmMatte, OnTheCpuTheStatesStayInHostMemory) {
  Loaded m(ElementType::float32, "cpu");
  ASSERT_TRUE(m.matte->matte(frame(64, 48)));
  EXPECT_EQ(m.rec->host_outputs, (std::vector<std::string>{"pha", "r1o", "r2o", "r3o", "r4o"}));
}

// The width 1279 is rounded down to 1278, while 3x1 becomes 2x2 because 1 is raised to the
// minimum. The ratio is 270 over the short side, capped at 1: 270 / 480 = 0.5625, but 270 / 100
// gives 1.0.
TEST(RvmMatte, ModelInputIsEvenAtLeastTwoAndNeverScaledUp) {
  struct Case {
    int w, h;
    std::vector<std::int64_t> src;
    float ratio;
  };
  const Case cases[] = {
      {1279, 720, {1, 3, 720, 1278}, 0.375f},
      {640, 480, {1, 3, 480, 640}, 0.5625f},
      {3, 1, {1, 3, 2, 2}, 1.0f},
      {200, 100, {1, 3, 100, 200}, 1.0f},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps states and recorded runs of one size out of the next.
    Loaded m;
    const auto out = m.matte->matte(frame(c.w, c.h));
    ASSERT_TRUE(out) << c.w;
    // The matte comes back in the frame's own size, even where the model saw an even, smaller one.
    EXPECT_EQ(out->size(), cv::Size(c.w, c.h));
    EXPECT_EQ(m.input("src").host->shape, c.src) << c.w;
    EXPECT_FLOAT_EQ(m.input("downsample_ratio").host->data.at<float>(0), c.ratio) << c.w;
  }
}

TEST(RvmMatte, StatesCarryWithinOneSizeAndStartFromZerosAfterAChangeOrAReset) {
  Loaded m;
  // Gives 0 for a host tensor, an id no FakeDevice has, so 0 reads as "started from zeros".
  auto device_id = [&](std::size_t run) {
    const auto& b = m.input("r1i", run);
    return b.device ? static_cast<FakeDevice&>(*b.device).id : 0;
  };
  m.matte->matte(frame(640, 480));
  m.matte->matte(frame(640, 480));
  EXPECT_EQ(device_id(0), 0);
  EXPECT_EQ(m.input("r1i", 0).host->shape, (std::vector<std::int64_t>{1, 1, 1, 1}));
  EXPECT_EQ(device_id(1), 1);  // r1o of the first run
  // All four states must move on to the matching input, not just the first.
  EXPECT_EQ(static_cast<FakeDevice&>(*m.input("r4i", 1).device).id, 4);
  m.matte->matte(frame(320, 240));
  EXPECT_EQ(device_id(2), 0);
  m.matte->matte(frame(320, 240));
  m.matte->reset();
  m.matte->matte(frame(320, 240));
  // Run 3 had the same size as run 2, so without the reset run 4 would have carried device states.
  EXPECT_EQ(device_id(4), 0);
  // Neither a new frame size nor a reset creates another session.
  EXPECT_EQ(m.gpu.loader->runtime->created.size(), 1u);
}

TEST(RvmMatte, AFailedRunGivesNoMatteAndKeepsTheLastStates) {
  Loaded m;
  LogCapture log("edge.rvm_matte");
  m.matte->matte(frame(640, 480));
  m.rec->fail_next = true;
  EXPECT_EQ(m.matte->matte(frame(640, 480)), nullptr);
  EXPECT_EQ(log.count("error|Matting inference failed: run broke"), 1u);
  m.matte->matte(frame(640, 480));
  // The failing run threw before it made any tensors, so the third run still gets r1o of the
  // first, id 1.
  EXPECT_EQ(static_cast<FakeDevice&>(*m.input("r1i").device).id, 1);
  // A single-channel frame gives null as well, not an exception.
  EXPECT_EQ(m.matte->matte(cv::Mat(10, 10, CV_8UC1)), nullptr);
}

TEST(RvmMatte, HalfPrecisionModelGetsHalfInputsAndGivesAFloatMatte) {
  Loaded m(ElementType::float16);
  const auto out = m.matte->matte(frame(640, 480));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->type(), CV_32FC1);
  EXPECT_EQ(m.input("src").host->type(), ElementType::float16);
  EXPECT_EQ(m.input("r2i").host->type(), ElementType::float16);
  // The ratio stays float32 even when the image and the states are half precision.
  EXPECT_EQ(m.input("downsample_ratio").host->type(), ElementType::float32);
}

TEST(RvmMatte, NoMatteBeforeLoadingOrAfterClosing) {
  LogCapture log("edge.rvm_matte");
  ScriptedGpu gpu;
  TempFolder models;
  RvmMatte idle(matte_cfg(), models.path(), gpu.runtime);
  EXPECT_FALSE(idle.ready());
  EXPECT_EQ(idle.matte(frame(64, 48)), nullptr);
  Loaded m;
  m.matte->close();
  EXPECT_FALSE(m.matte->ready());
  EXPECT_EQ(m.matte->matte(frame(64, 48)), nullptr);
  // A matte that is not ready must return null quietly. The loaded fixture writes other lines to
  // this log, so the check looks for inference messages rather than for an empty log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("inference"), std::string::npos);
}

TEST(RvmMatte, DeviceChoosesTheProvidersAndCudaMustBeReal) {
  {
    Loaded m;
    EXPECT_EQ(m.gpu.loader->runtime->created[0].chain,
              (ProviderChain{{kCudaProvider, std::nullopt}, {kCpuProvider, std::nullopt}}));
  }
  {
    // The device name is compared with its case: "CUDA" is not "cuda" and gets the CPU chain.
    Loaded m(ElementType::float32, "CUDA");
    EXPECT_EQ(m.gpu.loader->runtime->created[0].chain,
              (ProviderChain{{kCpuProvider, std::nullopt}}));
  }
  ScriptedGpu gpu;
  TempFolder models;
  write_file(models / "rvm.onnx", "model");
  gpu.loader->runtime->on_create = [](const fs::path&, const ProviderChain&) {
    // This session reports only the CPU provider although CUDA was requested; initialize() must
    // treat that as an error and not run slowly.
    return std::make_shared<FakeSession>(std::vector<std::string>{kCpuProvider});
  };
  LogCapture log("edge.rvm_matte");
  RvmMatte m(matte_cfg(), models.path(), gpu.runtime);
  EXPECT_FALSE(m.initialize());
  EXPECT_FALSE(m.ready());
  EXPECT_EQ(log.count("error|Matting model failed to initialize: RVM.session is NOT on CUDA "
                      "(active providers: ['CPUExecutionProvider']). Silent CPU fallback -- "
                      "refusing to run."),
            1u);
  EXPECT_EQ(gpu.loader->runtime->preloads, 1);  // the CUDA libraries came first
}

TEST(RvmMatte, ReadyLogNamesFileDeviceAndElementType) {
  // The capture has to exist before Loaded, because the fixture's constructor already calls
  // initialize().
  LogCapture log("edge.rvm_matte");
  Loaded m(ElementType::float16);
  EXPECT_EQ(log.count("info|Matting model ready: rvm.onnx (cuda, float16)"), 1u);
}

TEST(RvmMatte, OnThisBuildTheRuntimeIsMissingAndInitializeSaysSo) {
#ifndef QM_HAVE_ONNXRUNTIME
  TempFolder models;
  LogCapture log("edge.rvm_matte");
  // No scripted runtime is passed, so the class falls back on its own default.
  RvmMatte m(matte_cfg(), models.path());
  EXPECT_FALSE(m.initialize());
  EXPECT_EQ(log.count("error|Matting model failed to initialize: ONNX Runtime is not part of this "
                      "build: it was not found when the program was built"),
            1u);
  EXPECT_TRUE(fs::is_empty(models.path()));
#else
  GTEST_SKIP() << "this build has ONNX Runtime";
#endif
}

TEST(RvmMatteFile, AnExistingFileIsUsedAsItIs) {
  TempFolder models;
  write_file(models / "rvm.onnx", "whatever is there");
  LogCapture log("edge.rvm_matte");
  RvmMatte m(matte_cfg(), models.path());
  // With no address set, success shows that the file was taken from disk, and the empty log that
  // no download was announced.
  EXPECT_EQ(m.ensure_file(), models / "rvm.onnx");
  EXPECT_TRUE(log.lines().empty());
}

TEST(RvmMatteFile, DownloadsThroughAPartFileCheckedByItsPin) {
  gpu_testing::HttpTestServer server;
  // The size tells decimal from binary megabytes: 14961920 / 1,000,000 is logged as 15.0, while
  // division by 1024 * 1024 would give 14.3.
  const std::string body(14961920, 'm');
  server.set("/files/rvm.onnx", {200, body});
  TempFolder tmp;
  write_file(tmp / "pin" / "b", body);
  ojson cfg = matte_cfg();
  cfg["model_url"] = server.base() + "/files/rvm.onnx";
  cfg["model_sha256"] = file_sha256(tmp / "pin" / "b");
  // Neither folder exists yet, so ensure_file() has to create the path itself.
  const fs::path models = tmp / "new" / "models";
  LogCapture log("edge.rvm_matte");
  RvmMatte m(cfg, models);
  EXPECT_EQ(m.ensure_file(), models / "rvm.onnx");
  EXPECT_EQ(fs::file_size(models / "rvm.onnx"), body.size());
  EXPECT_FALSE(fs::exists(models / "rvm.onnx.part"));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "info|Downloading the matting model rvm.onnx from " + cfg["model_url"].get<std::string>(),
          "info|Matting model saved: " + (models / "rvm.onnx").string() + " (15.0 MB)"}));
}

TEST(RvmMatteFile, RefusesAWrongHashAMissingPinAndAMissingAddress) {
  gpu_testing::HttpTestServer server;
  server.set("/files/rvm.onnx", {200, "tampered"});
  TempFolder tmp;
  ojson cfg = matte_cfg();
  cfg["model_url"] = server.base() + "/files/rvm.onnx";
  // It has the length of a SHA-256 in hex but does not match the served body.
  cfg["model_sha256"] = std::string(64, '0');
  RvmMatte wrong(cfg, tmp.path());
  EXPECT_THROW(wrong.ensure_file(), ValueError);
  EXPECT_FALSE(fs::exists(tmp / "rvm.onnx"));
  EXPECT_FALSE(fs::exists(tmp / "rvm.onnx.part"));

  cfg["model_sha256"] = "";
  RvmMatte unpinned(cfg, tmp.path());
  EXPECT_NE(testing::error_of([&] { unpinned.ensure_file(); }).find("no pinned SHA-256"),
            std::string::npos);
  // The one request belongs to the wrong-hash attempt; the unpinned one was refused before
  // anything was fetched.
  EXPECT_EQ(server.count("/files/rvm.onnx"), 1u);

  RvmMatte nowhere(matte_cfg(), tmp.path());
  EXPECT_EQ(testing::error_of([&] { nowhere.ensure_file(); }),
            "the matting model rvm.onnx is not in " + tmp.path().string() +
                " and no download address is set (rtmw.matte.model_url)");

  // The server has no entry for this path, so the download itself fails and no model file may
  // appear.
  cfg["model_url"] = server.base() + "/files/missing.onnx";
  cfg["model_sha256"] = std::string(64, '0');
  RvmMatte gone(cfg, tmp.path());
  EXPECT_THROW(gone.ensure_file(), NetworkError);
  EXPECT_FALSE(fs::exists(tmp / "rvm.onnx"));
}

TEST(RvmMatte, MissingSettingFailsConstruction) {
  ojson cfg = matte_cfg();
  cfg.erase("input_short_side_px");
  // The message gives the full dotted path of the setting, and it comes from the constructor,
  // before any file or session is needed.
  EXPECT_EQ(testing::error_of([&] { RvmMatte m(cfg, "/tmp"); }),
            "rtmw.matte.input_short_side_px is missing");
}

}  // namespace
}  // namespace edge
