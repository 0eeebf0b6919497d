// RTCM 3 decoding speed: recorded streams decoded in 1 KiB blocks, next to a pass that only
// computes CRC-24Q over the same bytes in the same blocks. Prints the ratio of the two
// throughputs and the allocations through operator new per decoded record (a record is one;
// the frames themselves must cost none).
#include "decoders/RTCM3Decoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// Plain counter: the benchmarks run on one thread, and an atomic would weigh on the decoder.
long long allocations = 0;

std::vector<char> loadCaptures() {
  const char* files[] = {"testglo.rtcm3", "gpsd-rtcm3-2.log", "gpsd-rtcm3-3.log",
                         "sn-1012_first.rtcm", "sn-glo_day_rollover.rtcm", "gpsd-rtcm3.bndm.log"};
  std::vector<char> all;
  for (const char* f : files) {
    const std::string path = std::string(KVT_SOURCE_DIR) + "/../shared/data/rtcm3/" + f;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "missing capture %s\n", path.c_str());
      std::exit(1);
    }
    all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

std::vector<char>& captures() {
  static std::vector<char> bytes = loadCaptures();
  return bytes;
}

constexpr int blockSize = 1024;

void BM_Rtcm3Decode(benchmark::State& state) {
  std::vector<char>& bytes = captures();
  long long epochs = 0;
  long long records = 0;
  long long allocs = 0;
  RTCM3Decoder::setWarningOutput(nullptr);
  // The records are handed on as the retrieval thread does; whoever takes them deletes
  // them later, outside the timed part.
  std::vector<Observation*> taken;
  taken.reserve(1 << 16);
  for (auto _ : state) {
    RTCM3Decoder decoder;
    double lastEpoch = -1;
    const long long before = allocations;
    for (size_t pos = 0; pos < bytes.size(); pos += blockSize) {
      const int n = static_cast<int>(std::min<size_t>(blockSize, bytes.size() - pos));
      decoder.Decode(bytes.data() + pos, n);
      for (Observation* obs : decoder.obsList) {
        if (obs->GPSWeeks != lastEpoch) {
          ++epochs;
          lastEpoch = obs->GPSWeeks;
        }
        ++records;
        taken.push_back(obs);
      }
      decoder.obsList.clear();
    }
    allocs += allocations - before;
    state.PauseTiming();
    for (Observation* obs : taken) {
      delete obs;
    }
    taken.clear();
    state.ResumeTiming();
  }
  RTCM3Decoder::setWarningOutput(stderr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  state.counters["epochs/s"] = benchmark::Counter(static_cast<double>(epochs),
                                                  benchmark::Counter::kIsRate);
  state.counters["allocs/record"] =
      records ? static_cast<double>(allocs) / static_cast<double>(records) : 0.0;
}
BENCHMARK(BM_Rtcm3Decode)->Unit(benchmark::kMicrosecond)->Repetitions(5);

void BM_Crc24Only(benchmark::State& state) {
  std::vector<char>& bytes = captures();
  for (auto _ : state) {
    int acc = 0;
    for (size_t pos = 0; pos < bytes.size(); pos += blockSize) {
      const long n = static_cast<long>(std::min<size_t>(blockSize, bytes.size() - pos));
      acc ^= CRC24(n, reinterpret_cast<const unsigned char*>(bytes.data() + pos));
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Crc24Only)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Keeps each run's byte rate so the ratio comes from this one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; without, the one run.
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) {
        continue;
      }
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (median || (r.run_type == Run::RT_Iteration && r.repetitions <= 1)) {
        rates[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

void* operator new(size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double dec = reporter.rates["BM_Rtcm3Decode"];
  const double crc = reporter.rates["BM_Crc24Only"];
  if (dec > 0 && crc > 0) {
    std::printf("decoder / CRC-24Q-only throughput: %.3f (at least 0.333 expected)\n", dec / crc);
  }
  benchmark::Shutdown();
  return 0;
}
