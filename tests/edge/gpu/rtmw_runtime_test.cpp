/*
 * Exercises the layer between the detector and ONNX Runtime: choosing execution providers,
 * activating the package folder, probing for a usable GPU, running child processes, checking and
 * replacing sessions, registering library folders and correcting depth. The GpuRuntime tests
 * mainly set up the fake loader, shim or runner of a ScriptedGpu, call its runtime, and read back
 * what the fakes recorded. The ProcessRunner tests start real programs and need a POSIX shell.
 * Several answers are cached or logged per call, so the number and order of calls is part of what
 * is checked.
 */
#include "edge/gpu/rtmw_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/edge/gpu/gpu_test_support.h"
#include "tests/testing/temp_folder.h"

namespace edge {
namespace {

namespace fs = std::filesystem;
using gpu_testing::FakeSession;
using gpu_testing::LogCapture;
using gpu_testing::ScriptedGpu;

std::vector<std::string> names(const ProviderChain& chain) {
  std::vector<std::string> out;
  for (const Provider& p : chain) out.push_back(p.name);
  return out;
}

// The order counts, because the tests compare whole chains: CUDA is listed before the CPU.
const std::vector<std::string> kCudaCpu = {kCudaProvider, kCpuProvider};

ProcessOutcome outcome(bool started, bool timed_out, int status, std::string text) {
  ProcessOutcome o;
  o.started = started;
  o.timed_out = timed_out;
  o.exit_status = status;
  o.stdout_text = std::move(text);
  return o;
}

TEST(AccelProviders, DeviceAndTensorrtChooseTheChain) {
  ScriptedGpu gpu;
  gpu.loader->tensorrt = "/opt/trt";
  EXPECT_EQ(names(gpu.runtime.accel_providers(ojson::object(), "cuda")), kCudaCpu);
  EXPECT_EQ(names(gpu.runtime.accel_providers(ojson{{"tensorrt", true}}, "cpu")),
            std::vector<std::string>{kCpuProvider});
  // The device name is matched with its case, so "CUDA" gets the CPU chain even with TensorRT
  // asked for.
  EXPECT_EQ(names(gpu.runtime.accel_providers(ojson{{"tensorrt", true}}, "CUDA")),
            std::vector<std::string>{kCpuProvider});
  // TensorRT is available here, yet it is not even loaded unless it is both asked for and the
  // device is "cuda".
  EXPECT_EQ(gpu.loader->tensorrt_loads, 0);
  EXPECT_TRUE(gpu.shim->dll_directories.empty());
}

TEST(AccelProviders, MissingTensorrtFallsBackToCudaAndSaysSoEveryTime) {
  ScriptedGpu gpu;
  LogCapture log("edge.rtmw_runtime");
  // The cache folder is named but must not be created when TensorRT is missing; the check at the
  // end of the test looks for it on disk.
  const ojson accel = {{"tensorrt", true}, {"engine_cache", "/nonexistent/never-made"}};
  EXPECT_EQ(names(gpu.runtime.accel_providers(accel, "cuda")), kCudaCpu);
  EXPECT_EQ(names(gpu.runtime.accel_providers(accel, "cuda")), kCudaCpu);
  EXPECT_EQ(log.count("info|TensorRT not available (No module named 'tensorrt_libs'); using CUDA"),
            2u);
  EXPECT_FALSE(fs::exists("/nonexistent/never-made"));
}

TEST(AccelProviders, TensorrtEntryCarriesItsCacheOptions) {
  testing::TempFolder tmp;
  ScriptedGpu gpu;
  gpu.loader->tensorrt = tmp / "tensorrt_libs";
  gpu.shim->env["PATH"] = "/usr/bin";
  const fs::path cache = tmp / "cache" / "engines";
  // A number 1 switches TensorRT on just as true does, and the cache folder does not exist yet:
  // building the chain has to create it.
  const ojson accel = {{"tensorrt", 1}, {"engine_cache", cache.string()}};
  const ProviderChain chain = gpu.runtime.accel_providers(accel, "cuda");
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(names({chain[1], chain[2]}), kCudaCpu);
  EXPECT_TRUE(fs::is_directory(cache));
  // The provider is rendered in the form of a Python tuple and dict, hence the single quotes and
  // the capitalised True.
  EXPECT_EQ(provider_text(chain[0]),
            "('TensorrtExecutionProvider', {'trt_engine_cache_enable': True, "
            "'trt_engine_cache_path': '" +
                cache.string() + "', 'trt_timing_cache_enable': True, 'trt_fp16_enable': True})");
  // The TensorRT folder goes in front of the existing PATH, so its libraries are found first.
  EXPECT_EQ(gpu.shim->env["PATH"], (tmp / "tensorrt_libs").string() + ":/usr/bin");
  ojson no_fp16 = accel;
  no_fp16["fp16"] = false;
  EXPECT_EQ(gpu.runtime.accel_providers(no_fp16, "cuda")[0].options->at("trt_fp16_enable"), false);
  // Once TensorRT is available, engine_cache is required; there is no default folder and its
  // absence throws.
  EXPECT_THROW(gpu.runtime.accel_providers(ojson{{"tensorrt", true}}, "cuda"), KeyError);
}

TEST(Activate, FindsTheStackOnlyOnceItIsThereAndAddsItOnce) {
  testing::TempFolder tmp;
  ScriptedGpu gpu;
  gpu.packages = tmp / "RTMW";
  LogCapture log("edge.rtmw_runtime");
  // The onnxruntime subfolder is what marks the stack as present. A failed attempt stays silent
  // and is not remembered, so the same runtime succeeds once the folder appears.
  EXPECT_FALSE(gpu.runtime.activate());
  EXPECT_TRUE(log.lines().empty());
  fs::create_directories(gpu.packages / "onnxruntime");
  gpu.shim->folders = {"/elsewhere"};
  EXPECT_TRUE(gpu.runtime.activate());
  EXPECT_TRUE(gpu.runtime.activate());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"info|RTMW stack activated from " + gpu.packages.string()});
  // The package folder is placed ahead of the entries already there, and the second successful
  // call adds neither a folder nor a log line.
  EXPECT_EQ(gpu.shim->folders, (std::vector<fs::path>{gpu.packages, "/elsewhere"}));
  EXPECT_EQ(gpu.shim->dll_directories, std::vector<fs::path>{gpu.packages});
}

TEST(Activate, AFolderAlreadyOnThePathIsNotAddedAgainAndARefusedDllDirectoryIsIgnored) {
  testing::TempFolder tmp;
  ScriptedGpu gpu;
  gpu.packages = tmp / "RTMW";
  fs::create_directories(gpu.packages / "onnxruntime");
  gpu.shim->folders = {gpu.packages};
  // Registering the DLL directory is optional: a refusal changes neither the result nor the folder
  // list.
  gpu.shim->refuse_dll_directories = true;
  EXPECT_TRUE(gpu.runtime.activate());
  EXPECT_EQ(gpu.shim->folders, std::vector<fs::path>{gpu.packages});

  // The function that yields the package folder may throw, as with a missing USER_ROOT; activate
  // turns that into false instead of letting the exception out.
  GpuRuntime no_path({gpu.loader, gpu.shim, gpu.runner,
                      []() -> fs::path { throw KeyError("USER_ROOT"); }, nullptr});
  EXPECT_FALSE(no_path.activate());
}

TEST(Probe, EachMissingPieceGivesItsReasonAndTheFirstAnswerIsKept) {
  struct Case {
    std::function<void(ScriptedGpu&)> arrange;
    std::string reason;
  };
  // For a failed import the reason carries the exception's type and drops its message, whereas a
  // failed provider query carries the message. A GPU name that cannot be read still leaves the
  // probe positive, with "unknown" in place of the name.
  const Case cases[] = {
      {[](ScriptedGpu& g) {
         g.loader->wrapper_error = std::make_exception_ptr(ModuleNotFoundError("no rtmlib"));
       },
       "rtmlib is not installed (ModuleNotFoundError)"},
      {[](ScriptedGpu& g) {
         g.loader->runtime_error = std::make_exception_ptr(ImportError("bad dll"));
       },
       "onnxruntime is not installed (ImportError)"},
      {[](ScriptedGpu& g) { g.loader->runtime->providers_error = "provider query broke"; },
       "onnxruntime could not list providers: provider query broke"},
      {[](ScriptedGpu& g) { g.loader->runtime->providers = {kCpuProvider}; },
       "no CUDA execution provider in this onnxruntime build (a CPU fallback would run ~20x "
       "slower)"},
      {[](ScriptedGpu& g) { g.runner->outcome = {}; }, "CUDA available on unknown"},
      {[](ScriptedGpu& g) {
         g.runner->outcome = {true, false, 0, "  RTX 4070\nRTX 3060\n"};
       },
       "CUDA available on RTX 4070"},
  };
  for (const Case& c : cases) {
    ScriptedGpu gpu;
    c.arrange(gpu);
    const auto first = gpu.runtime.probe();
    EXPECT_EQ(first.second, c.reason);
    // The expected flag is derived from the text: only reasons that begin with "CUDA available" go
    // with true.
    EXPECT_EQ(first.first, c.reason.rfind("CUDA available", 0) == 0) << c.reason;
    // The faults are removed before asking again. A second real probe would now answer differently
    // in the failing cases, so an equal answer and a single wrapper load show that the first
    // result was kept, failures included.
    gpu.loader->wrapper_error = nullptr;
    gpu.loader->runtime_error = nullptr;
    gpu.loader->runtime->providers = {kCudaProvider};
    EXPECT_EQ(gpu.runtime.probe(), first) << c.reason;
    EXPECT_EQ(gpu.loader->wrapper_loads, 1) << c.reason;
  }
}

TEST(Probe, OnThisBuildTheWrapperIsMissingAndTheAnswerIsCached) {
  // The default loader of a build without ONNX Runtime, counted.
  struct Counting : RuntimeLoader {
    // Calls go through to the real loader, so the failure is genuine and only the number of
    // wrapper loads is added.
    std::shared_ptr<RuntimeLoader> real = default_runtime_loader(platform_library_shim());
    int loads = 0;
    void load_wrapper() override {
      ++loads;
      real->load_wrapper();
    }
    std::shared_ptr<InferenceRuntime> load_runtime() override { return real->load_runtime(); }
    fs::path load_tensorrt() override { return real->load_tensorrt(); }
  };
#ifndef QM_HAVE_ONNXRUNTIME
  auto counting = std::make_shared<Counting>();
  GpuRuntime runtime({counting, std::make_shared<gpu_testing::FakeShim>(),
                      platform_process_runner(), [] { return fs::path("/nonexistent/RTMW"); },
                      nullptr});
  const std::pair<bool, std::string> want{false, "rtmlib is not installed (ModuleNotFoundError)"};
  EXPECT_EQ(runtime.probe(), want);
  EXPECT_EQ(runtime.probe(), want);
  EXPECT_EQ(counting->loads, 1);
  EXPECT_EQ(gpu_runtime().probe(), want);
  EXPECT_EQ(gpu_runtime().probe(), want);
#else
  GTEST_SKIP() << "this build has ONNX Runtime";
#endif
}

TEST(GpuName, FirstLineOfASuccessfulQueryElseUnknown) {
  struct Case {
    ProcessOutcome outcome;
    std::string name;
  };
  // Only the first line is used, without its carriage return. A non-zero status, blank output, a
  // time-out or a program that did not start gives "unknown"; the timed-out case has valid text
  // and status 0, so the time-out alone must rule it out.
  const std::vector<Case> cases = {
      {outcome(true, false, 0, "NVIDIA RTX A2000\r\nNVIDIA T400\r\n"), "NVIDIA RTX A2000"},
      {outcome(true, false, 1, "NVIDIA RTX A2000\n"), "unknown"},
      {outcome(true, false, 0, " \n\t"), "unknown"},
      {outcome(true, true, 0, "NVIDIA RTX A2000\n"), "unknown"},
      {outcome(false, false, -1, ""), "unknown"},
  };
  for (const Case& c : cases) {
    ScriptedGpu gpu;
    gpu.runner->outcome = c.outcome;
    EXPECT_EQ(gpu.runtime.gpu_name(), c.name);
    ASSERT_EQ(gpu.runner->calls.size(), 1u);
    EXPECT_EQ(gpu.runner->calls[0], (std::vector<std::string>{"nvidia-smi", "--query-gpu=name",
                                                              "--format=csv,noheader"}));
    EXPECT_EQ(gpu.runner->timeouts[0], std::chrono::seconds(10));
  }
}

TEST(ProcessRunner, CapturesOutputAndStatusAndKillsOnTimeOut) {
  auto runner = platform_process_runner();
  const auto ok =
      runner->run({"sh", "-c", "printf 'one\\ntwo\\n'; echo err >&2"}, std::chrono::seconds(5));
  // The text sent to stderr must not show up in stdout_text.
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.stdout_text, "one\ntwo\n");
  EXPECT_EQ(runner->run({"sh", "-c", "exit 3"}, std::chrono::seconds(5)).exit_status, 3);
  // A program that cannot be found is reported through started, not by an exception.
  EXPECT_FALSE(runner->run({"no-such-program-qm"}, std::chrono::seconds(5)).started);
  const auto start = std::chrono::steady_clock::now();
  const auto slow = runner->run({"sleep", "20"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);
  // The bound lies far above the 200 ms limit to allow for a slow machine, and far below the 20 s
  // sleep, so passing it shows that run did not wait for the child to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProcessRunner, AProgramASignalEndedHasStatusMinusOne) {
  // The shell expands $$ to its own process id and so ends itself with SIGTERM. There is no exit
  // code to report then, and -1 tells this apart from a normal exit without marking it as a
  // time-out.
  const auto ended =
      platform_process_runner()->run({"sh", "-c", "kill -TERM $$"}, std::chrono::seconds(5));
  EXPECT_TRUE(ended.started);
  EXPECT_FALSE(ended.timed_out);
  EXPECT_EQ(ended.exit_status, -1);
}

// A solution put together by hand. An unset part is reported as null, and the pointers refer into
// this object, so they hold only while it lives and the part is not replaced.
struct Solution : InferenceSolution {
  std::shared_ptr<InferenceSession> own;
  std::optional<InferenceTool> det, pose, mdl;
  const InferenceSession* own_session() const override { return own.get(); }
  const InferenceTool* det_model() const override { return det ? &*det : nullptr; }
  const InferenceTool* pose_model() const override { return pose ? &*pose : nullptr; }
  const InferenceTool* model() const override { return mdl ? &*mdl : nullptr; }
};

std::shared_ptr<FakeSession> session(std::vector<std::string> providers) {
  return std::make_shared<FakeSession>(std::move(providers));
}

TEST(SessionChecks, InventoryInOrderAndNoSessionsIsAFailure) {
  Solution s;
  // Finding no session at all is an error, because an empty inventory would otherwise let the CUDA
  // check pass without having checked anything.
  EXPECT_EQ(testing::error_of([&] { session_providers(s, "Wholebody3d"); }),
            "Wholebody3d: no ONNX sessions found to check -- rtmlib internals have changed; stop "
            "and report before trusting any result");
  s.det = InferenceTool{nullptr, "det.onnx"};  // a sub-model without a session adds nothing
  s.pose = InferenceTool{session({kCudaProvider, kCpuProvider}), "pose.onnx"};
  s.own = session({kCudaProvider});
  const auto found = session_providers(s, "Wholebody3d");
  ASSERT_EQ(found.size(), 2u);
  // The solution's own session comes first although it was set last, so the order is fixed by the
  // inventory and not by the assignments.
  EXPECT_EQ(found[0].first, "session");
  EXPECT_EQ(found[1].first, "pose_model");
}

TEST(SessionChecks, CudaMustBeAmongTheActiveProviders) {
  Solution s;
  // CUDA need not be the first provider: behind TensorRT it still satisfies the check.
  s.det = InferenceTool{session({kTensorrtProvider, kCudaProvider, kCpuProvider}), "det.onnx"};
  EXPECT_NO_THROW(assert_sessions_cuda(s, "Wholebody3d"));
  // The detector session still passes; one sub-model on the CPU alone is enough to refuse, and the
  // message names that part.
  s.pose = InferenceTool{session({kCpuProvider}), "pose.onnx"};
  EXPECT_EQ(testing::error_of([&] { assert_sessions_cuda(s, "Wholebody3d"); }),
            "Wholebody3d.pose_model is NOT on CUDA (active providers: ['CPUExecutionProvider']). "
            "Silent CPU fallback -- refusing to run.");
}

TEST(RetargetSession, KeepsTheWorkingSessionWhenTheNewOneFailsAndNotesLongBuilds) {
  ScriptedGpu gpu;
  LogCapture log("edge.rtmw_runtime");
  const auto old = session({kCudaProvider});
  InferenceTool tool{old, "pose.onnx"};
  ProviderChain chain = {{kTensorrtProvider, ojson{{"trt_fp16_enable", true}}},
                         {kCudaProvider, std::nullopt}};
  gpu.loader->runtime->create_error = "engine build failed";
  EXPECT_FALSE(gpu.runtime.retarget_session(tool, chain, "RTMW3D pose"));
  // The tool must still hold the very same session, so a failed upgrade leaves a working model in
  // use.
  EXPECT_EQ(tool.session, old);
  EXPECT_EQ(log.count("warning|RTMW3D pose could not use ('TensorrtExecutionProvider', "
                      "{'trt_fp16_enable': True}) (engine build failed); keeping the existing "
                      "session"),
            1u);

  gpu.loader->runtime->create_error.reset();
  // A build of 12 s is noted as compiled and one of exactly 10 s is not, so the note needs more
  // than ten seconds.
  for (double took : {12.0, 10.0}) {
    gpu.loader->runtime->on_create = [&gpu, took](const fs::path&, const ProviderChain&) {
      // The clock moves only here, inside session creation, so the logged duration is exactly the
      // time the build is said to take.
      gpu.now += took;
      return session({kTensorrtProvider, kCudaProvider});
    };
    EXPECT_TRUE(gpu.runtime.retarget_session(tool, chain, "YOLOX detector"));
    EXPECT_NE(tool.session, old);
    // The new session is built from the model path stored in the tool, which is why a tool keeps
    // its path next to its session.
    EXPECT_EQ(gpu.loader->runtime->created.back().model, "pose.onnx");
  }
  EXPECT_EQ(log.count("info|YOLOX detector session on TensorrtExecutionProvider (12.0s, engine "
                      "compiled)"),
            1u);
  EXPECT_EQ(log.count("info|YOLOX detector session on TensorrtExecutionProvider (10.0s)"), 1u);
}

TEST(SetupCudaDlls, RegistersEveryNvidiaLibraryFolderInOrderOnEveryCall) {
  testing::TempFolder tmp;
  ScriptedGpu gpu;
  // The NVIDIA folders are looked up beside the onnxruntime package, so the package path decides
  // which tree is scanned.
  gpu.loader->runtime->package = tmp / "RTMW" / "onnxruntime";
  fs::create_directories(gpu.loader->runtime->package);
  for (const char* c : {"cudnn", "cublas", "cuda_runtime"})
    fs::create_directories(tmp / "RTMW" / "nvidia" / c / "lib");
  // A component without a lib folder is skipped.
  fs::create_directories(tmp / "RTMW" / "nvidia" / "empty");
  gpu.shim->env["PATH"] = "/usr/bin";
  gpu.runtime.setup_cuda_dlls();
  // The expected paths are canonical because the temporary folder may itself be reached through a
  // symbolic link.
  const fs::path nv = fs::canonical(tmp.path()) / "RTMW" / "nvidia";
  EXPECT_EQ(gpu.shim->dll_directories,
            (std::vector<fs::path>{nv / "cublas" / "lib", nv / "cuda_runtime" / "lib",
                                   nv / "cudnn" / "lib"}));
  // Folders are registered in sorted order whatever order they were created in, and each is put in
  // front of PATH in turn, so PATH lists them in reverse: cublas goes in first and ends up last of
  // the three.
  EXPECT_EQ(gpu.shim->env["PATH"], (nv / "cudnn" / "lib").string() + ":" +
                                       (nv / "cuda_runtime" / "lib").string() + ":" +
                                       (nv / "cublas" / "lib").string() + ":/usr/bin");
  EXPECT_EQ(gpu.loader->runtime->preloads, 1);
  gpu.runtime.setup_cuda_dlls();
  // Nothing is remembered between calls: three folders registered twice make six entries.
  EXPECT_EQ(gpu.shim->dll_directories.size(), 6u);
  EXPECT_EQ(gpu.loader->runtime->preloads, 2);

  gpu.loader->runtime_error = std::make_exception_ptr(ModuleNotFoundError("no runtime"));
  EXPECT_THROW(gpu.runtime.setup_cuda_dlls(), ModuleNotFoundError);
}

TEST(CorrectZ, InvertsTheWrappersDepthDecoding) {
  // The three values lie on one line with slope 4/3 and offset 0.7248289666. An input of 1.0 gives
  // 1.3333333 + 0.7248290 = 2.0581623, and -0.543621725 times 4/3 cancels the offset, giving 0.
  EXPECT_NEAR(correct_z(-0.543621725), 0.0, 1e-9);
  EXPECT_NEAR(correct_z(0.0), 0.7248289666, 1e-9);
  EXPECT_NEAR(correct_z(1.0), 2.0581623, 1e-7);
  EXPECT_EQ(correct_z(std::vector<double>{0.0, 1.0}).size(), 2u);
}

}  // namespace
}  // namespace edge
