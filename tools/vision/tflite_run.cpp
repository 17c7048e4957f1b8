// tflite_run [--threads N] [--kernels K] [--without OUTPUT]... [--dense] MODEL.tflite OUT_DIR
//            IN0.bin ...
// Runs one inference. Inputs are raw little-endian float32 files in input
// order; output k is written to OUT_DIR/k.bin in the same form, and one JSON
// line per output gives its name and shape. --kernels picks the convolution
// kernels (automatic, avx2, portable, xnnpack; see vision/tflite/options.h);
// --without leaves an output (by name) and the operators only it needs out.
// --dense runs mostly zero weights as dense ones too (pixel-major steps
// throughout: InterpreterOptions::sparse_weights off).
// With QM_TFLITE_PROFILE=N in the environment it also prints the mean time
// of each operator over N runs; with QM_TFLITE_PROFILE_REGIONS=N the median
// wall-clock time of each region (the steps one parallel loop runs) as
// invoke() runs them; with QM_TFLITE_TIME=N the median and fastest of N
// whole inferences back to back.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vision/tflite/interpreter.h"

namespace fs = std::filesystem;
using vision::tflite::Interpreter;

int main(int argc, char** argv) {
  const char* usage =
      "usage: tflite_run [--threads N] [--kernels K] [--without OUTPUT]... [--dense] MODEL.tflite "
      "OUT_DIR IN0.bin [IN1.bin ...]\n";
  vision::tflite::InterpreterOptions options;
  std::vector<std::string> args, without;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      if ((a == "--threads" || a == "--kernels" || a == "--without") && i + 1 < argc) {
        const std::string v = argv[++i];
        if (a == "--threads") options.num_threads = std::stoi(v);
        if (a == "--kernels") options.kernels = vision::tflite::parse_kernels(v);
        if (a == "--without") without.push_back(v);
      } else if (a == "--dense") {
        options.sparse_weights = false;
      } else {
        args.push_back(a);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "tflite_run: " << e.what() << "\n" << usage;
    return 2;
  }
  if (args.size() < 2) {
    std::cerr << usage;
    return 2;
  }
  try {
    auto model = Interpreter::from_file(args[0], options);
    std::vector<size_t> outputs;
    for (size_t k = 0; k < model->output_count(); ++k) {
      if (std::find(without.begin(), without.end(), model->output_info(k).name) == without.end()) {
        outputs.push_back(k);
      }
    }
    model->select_outputs(outputs);
    const size_t given = args.size() - 2;
    if (given != model->input_count()) {
      std::cerr << "tflite_run: the model has " << model->input_count() << " inputs, " << given
                << " given\n";
      return 2;
    }
    for (size_t i = 0; i < given; ++i) {
      const std::string& path = args[2 + i];
      const size_t want = model->input_info(i).element_count() * sizeof(float);
      std::ifstream f(path, std::ios::binary);
      if (!f) {
        std::cerr << "tflite_run: cannot open " << path << "\n";
        return 1;
      }
      f.seekg(0, std::ios::end);
      const auto size = static_cast<size_t>(f.tellg());
      if (size != want) {
        std::cerr << "tflite_run: " << path << " holds " << size << " bytes, input " << i << " ('"
                  << model->input_info(i).name << "') needs " << want << "\n";
        return 1;
      }
      f.seekg(0);
      f.read(reinterpret_cast<char*>(model->input_data(i)), static_cast<std::streamsize>(want));
    }
    model->invoke();
    if (const char* timed = std::getenv("QM_TFLITE_TIME")) {
      const int runs = std::max(1, std::atoi(timed));
      for (int k = 0; k < 20; ++k) model->invoke();  // warm caches and the pool
      std::vector<double> ms(static_cast<size_t>(runs));
      for (double& t : ms) {
        const auto t0 = std::chrono::steady_clock::now();
        model->invoke();
        t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
      }
      std::sort(ms.begin(), ms.end());
      std::cerr << "invoke median " << ms[ms.size() / 2] << " ms, fastest " << ms.front() << " ms ("
                << runs << " runs; " << model->buffered_inner_tensors()
                << " inner tensors in each thread's band buffer)\n";
    }
    const char* by_step = std::getenv("QM_TFLITE_PROFILE");
    const char* by_region = std::getenv("QM_TFLITE_PROFILE_REGIONS");
    if (by_step || by_region) {
      // Developer aid: per-operator (or per-region, wall-clock) timings on
      // stderr, slowest first.
      const int runs = std::max(1, std::atoi(by_region ? by_region : by_step));
      for (int k = 0; k < 20; ++k) model->invoke();  // warm caches and the pool
      auto steps = by_region ? model->profile_regions(runs) : model->profile(runs);
      double total = 0;
      for (auto& s : steps) total += s.ms;
      std::stable_sort(steps.begin(), steps.end(), [](auto& a, auto& b) { return a.ms > b.ms; });
      std::cerr << "total " << total << " ms, arena " << model->arena_bytes() / 1024 << " KB, "
                << model->charged_bytes() / 1024 << " KB in all\n";
      for (auto& s : steps) {
        std::cerr << s.ms << " ms  ";
        if (s.macs) std::cerr << 2e-6 * static_cast<double>(s.macs) / s.ms << " GFLOP/s  ";
        std::cerr << s.label << "\n";
      }
    }
    fs::create_directories(args[1]);
    for (size_t k = 0; k < model->output_count(); ++k) {
      const auto& info = model->output_info(k);
      const fs::path out = fs::path(args[1]) / (std::to_string(k) + ".bin");
      std::ofstream f(out, std::ios::binary);
      f.write(reinterpret_cast<const char*>(model->output_data(k)),
              static_cast<std::streamsize>(info.element_count() * sizeof(float)));
      if (!f) {
        std::cerr << "tflite_run: cannot write " << out << "\n";
        return 1;
      }
      nlohmann::ordered_json line;
      line["index"] = k;
      line["name"] = info.name;
      line["shape"] = info.shape;
      std::cout << line.dump() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "tflite_run: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
