// RTCM 3 decoding speed: recorded streams decoded in 1 KiB blocks, next to a pass that only
// computes CRC-24Q over the same bytes in the same blocks, byte by byte through one table
// (a fixed yardstick, written here: the decoder's own CRC-24Q is part of what is measured,
// and BM_Crc24 sets it beside the yardstick). Prints the ratio of the two
// throughputs and the heap allocations through operator new per decoded record (records
// come from the record pool, filled by the deletions of the pass before: about none; the
// frames themselves must cost none at all).
//
// The ratio comes from interleaved rounds: each round times the decoder and the CRC pass
// back to back (decoder, CRC, CRC, decoder), in thread CPU time, so that the load of a
// shared machine, which changes from one moment to the next, weighs on both sides of every
// round alike. The median of many rounds' ratios is printed with the quartiles, which a
// few rounds caught by a burst of load do not move.
#include "bench/rtcm3captures.h"
#include "decoders/RTCM3Decoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <vector>

namespace {

// Plain counter: the benchmarks run on one thread, and an atomic would weigh on the decoder.
long long allocations = 0;

// Legacy observation messages 1004/1012 (and 1002/1010).
std::vector<char>& captures() {
  static std::vector<char> bytes =
      loadRtcm3Captures({"testglo.rtcm3", "gpsd-rtcm3-2.log", "gpsd-rtcm3-3.log", "sn-1012_first.rtcm",
                    "sn-glo_day_rollover.rtcm", "gpsd-rtcm3.bndm.log"});
  return bytes;
}

// MSM7 only: GPS, GLONASS, Galileo, SBAS; GPS, GLONASS, QZSS, BeiDou.
std::vector<char>& msm7Captures() {
  static std::vector<char> bytes = loadRtcm3Captures({"gpsd-rtcm3.2.log", "GMSD7_20121014.rtcm3"});
  return bytes;
}

constexpr int blockSize = 1024;

// One pass of the decoder over the captures; the records go to taken, as to their consumer.
long long decodePass(const std::vector<char>& bytes, std::vector<Observation*>& taken) {
  RTCM3Decoder decoder;
  long long records = 0;
  for (size_t pos = 0; pos < bytes.size(); pos += blockSize) {
    const int n = static_cast<int>(std::min<size_t>(blockSize, bytes.size() - pos));
    decoder.Decode(const_cast<char*>(bytes.data() + pos), n);
    for (Observation* obs : decoder.obsList) {
      taken.push_back(obs);
      ++records;
    }
    decoder.obsList.clear();
  }
  return records;
}

// CRC-24Q one byte after the other through a 256-entry table: the yardstick.
struct ReferenceTable {
  unsigned v[256];
  ReferenceTable() {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned crc = b << 16;
      for (int k = 0; k < 8; ++k) {
        crc <<= 1;
        if (crc & 0x1000000) crc ^= 0x1864CFB;
      }
      v[b] = crc & 0xFFFFFF;
    }
  }
};
const ReferenceTable referenceTable;

int referenceCrc24(long size, const unsigned char* buf) {
  unsigned crc = 0;
  for (long i = 0; i < size; ++i) {
    crc = ((crc << 8) & 0xFFFFFF) ^ referenceTable.v[((crc >> 16) ^ buf[i]) & 0xFF];
  }
  return static_cast<int>(crc);
}

template <int (*crc)(long, const unsigned char*)>
int crcPassWith(const std::vector<char>& bytes) {
  int acc = 0;
  for (size_t pos = 0; pos < bytes.size(); pos += blockSize) {
    const long n = static_cast<long>(std::min<size_t>(blockSize, bytes.size() - pos));
    acc ^= crc(n, reinterpret_cast<const unsigned char*>(bytes.data() + pos));
  }
  return acc;
}

int crcPass(const std::vector<char>& bytes) { return crcPassWith<referenceCrc24>(bytes); }
int decoderCrcPass(const std::vector<char>& bytes) { return crcPassWith<CRC24>(bytes); }

double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct RoundRatios {
  double median = 0;
  double low = 0;   // first quartile
  double high = 0;  // third quartile
  int rounds = 0;
};

// The yardstick's time over the measured code's, in interleaved rounds (measured,
// yardstick, yardstick, measured, so that a drift of the machine weighs on both alike),
// after a warm-up of each; their median and quartiles.
template <typename Measured, typename Yardstick>
RoundRatios roundsOf(int rounds, Measured timeMeasured, Yardstick timeYardstick) {
  RTCM3Decoder::setWarningOutput(nullptr);
  timeMeasured();  // warm-up
  timeYardstick();
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const double measured1 = timeMeasured();
    const double yard1 = timeYardstick();
    const double yard2 = timeYardstick();
    const double measured2 = timeMeasured();
    if (measured1 + measured2 > 0) {
      ratios.push_back((yard1 + yard2) / (measured1 + measured2));
    }
  }
  RTCM3Decoder::setWarningOutput(stderr);
  RoundRatios result;
  if (ratios.empty()) {
    return result;
  }
  std::sort(ratios.begin(), ratios.end());
  result.rounds = static_cast<int>(ratios.size());
  result.median = ratios[ratios.size() / 2];
  result.low = ratios[ratios.size() / 4];
  result.high = ratios[ratios.size() * 3 / 4];
  return result;
}

// Decoder throughput over CRC-only throughput, per round, then their median.
// decoderCrc true: the decoder's CRC-24Q in place of the decoder.
RoundRatios interleavedRatio(const std::vector<char>& bytes, int rounds, int passes,
                             bool decoderCrc = false) {
  std::vector<Observation*> taken;
  taken.reserve(1 << 17);
  volatile int sink = 0;
  auto timeDecoder = [&] {
    double spent = 0;
    for (int p = 0; p < passes; ++p) {
      const double t0 = threadSeconds();
      if (decoderCrc) {
        sink = sink ^ decoderCrcPass(bytes);
      } else {
        decodePass(bytes, taken);
      }
      spent += threadSeconds() - t0;
      for (Observation* obs : taken) {
        delete obs;
      }
      taken.clear();
    }
    return spent;
  };
  auto timeCrc = [&] {
    const double t0 = threadSeconds();
    for (int p = 0; p < passes; ++p) {
      sink = sink ^ crcPass(bytes);
    }
    return threadSeconds() - t0;
  };
  return roundsOf(rounds, timeDecoder, timeCrc);
}

#ifdef KVT_HAVE_RTKLIB
// RTKLIB's RTCM 3 decoder as a second yardstick: Debian's librtklib-dev ships the library
// without its headers, so the three entry points of its documented interface are declared
// here. Its state record is held in a zeroed block far larger than the record; a guard
// pattern in the block's upper half, checked after every pass, shows that it is.
extern "C" {
int init_rtcm(void* rtcm);
void free_rtcm(void* rtcm);
int input_rtcm3(void* rtcm, unsigned char data);
// The library calls back into its application for messages and time spans: nothing to show.
struct RtklibTime {
  long long time;
  double sec;
};
int showmsg(const char*, ...) { return 0; }
void settspan(RtklibTime, RtklibTime) {}
void settime(RtklibTime) {}
}

constexpr size_t rtklibStateBytes = 16u << 20;
constexpr size_t rtklibGuardFrom = rtklibStateBytes / 2;

struct RtklibState {
  std::vector<unsigned char> block = std::vector<unsigned char>(rtklibStateBytes, 0);
  RtklibState() {
    for (size_t k = rtklibGuardFrom; k < block.size(); ++k) {
      block[k] = static_cast<unsigned char>(k * 131);
    }
  }
  bool guardIntact() const {
    for (size_t k = rtklibGuardFrom; k < block.size(); k += 61) {
      if (block[k] != static_cast<unsigned char>(k * 131)) {
        return false;
      }
    }
    return true;
  }
};

// One pass of RTKLIB's decoder over the bytes, fed byte by byte as its interface takes
// them (its result, 1 for a completed observation epoch, is kept from the optimiser).
void rtklibPass(RtklibState& state, const std::vector<char>& bytes, double& spent) {
  std::memset(state.block.data(), 0, rtklibGuardFrom);
  init_rtcm(state.block.data());
  volatile int epochs = 0;
  const double t0 = threadSeconds();
  for (char c : bytes) {
    epochs = epochs + (input_rtcm3(state.block.data(), static_cast<unsigned char>(c)) == 1);
  }
  spent += threadSeconds() - t0;
  free_rtcm(state.block.data());
  if (!state.guardIntact()) {
    std::fprintf(stderr, "RTKLIB's decoder state outgrew its block\n");
    std::exit(1);
  }
}

// Our decoder's throughput over RTKLIB's on the same bytes, in interleaved rounds (ours,
// RTKLIB, RTKLIB, ours), in thread CPU time. Ours takes 1 KiB blocks, as a stream hands
// them on; RTKLIB takes one byte per call, its only interface.
RoundRatios rtklibRatio(const std::vector<char>& bytes, int rounds) {
  static RtklibState state;
  const int passes = static_cast<int>(std::max<size_t>(1, (1u << 20) / std::max<size_t>(1, bytes.size())));
  std::vector<Observation*> taken;
  taken.reserve(1 << 17);
  // Either decoder's state is set up before its pass and taken down after it, untimed, in
  // memory that stays mapped from one pass to the next (as RTKLIB's block): a stream's
  // decoder lives for hours, and the page faults of a fresh one are no part of decoding.
  static std::vector<unsigned char> storage(sizeof(RTCM3Decoder) + alignof(RTCM3Decoder));
  void* place = storage.data() + (alignof(RTCM3Decoder) -
                                  reinterpret_cast<uintptr_t>(storage.data()) % alignof(RTCM3Decoder)) %
                                     alignof(RTCM3Decoder);
  auto timeOurs = [&] {
    double spent = 0;
    for (int p = 0; p < passes; ++p) {
      RTCM3Decoder* decoder = new (place) RTCM3Decoder;
      const double t0 = threadSeconds();
      for (size_t pos = 0; pos < bytes.size(); pos += blockSize) {
        const int n = static_cast<int>(std::min<size_t>(blockSize, bytes.size() - pos));
        decoder->Decode(const_cast<char*>(bytes.data() + pos), n);
        taken.insert(taken.end(), decoder->obsList.begin(), decoder->obsList.end());
        decoder->obsList.clear();
      }
      spent += threadSeconds() - t0;
      decoder->~RTCM3Decoder();
      for (Observation* obs : taken) {
        delete obs;
      }
      taken.clear();
    }
    return spent;
  };
  auto timeTheirs = [&] {
    double spent = 0;
    for (int p = 0; p < passes; ++p) {
      rtklibPass(state, bytes, spent);
    }
    return spent;
  };
  return roundsOf(rounds, timeOurs, timeTheirs);
}

// The ratio per capture beside its target: 10 for the MSM and legacy observation
// captures, 5 for the recording in which RTCM 3 is 29 % of the bytes (the rest a
// receiver's other output).
void printRtklibRatios() {
  struct Capture {
    const char* file;
    const char* kind;
    double target;
  };
  const Capture list[] = {
      {"GMSD7_20121014.rtcm3", "MSM7", 10},
      {"gpsd-rtcm3.2.log", "MSM7", 10},
      {"sn-switch-legacy-msm-legacy-msm.rtcm", "MSM4 and legacy", 10},
      {"sn-mixed-msm-legacy.rtcm", "MSM7 and legacy", 10},
      {"pygpsdata-NTRIP.log", "MSM5", 10},
      {"sn-hemi.rtcm", "MSM4 and legacy", 10},
      {"testglo.rtcm3", "legacy", 10},
      {"sn-1012_first.rtcm", "legacy", 10},
      {"gpsd-ublox-f9p-rtcm.log", "29 % RTCM 3", 5},
  };
  std::printf("\nRTKLIB 2.4.3 (librtklib-dev, byte by byte) as yardstick: our throughput / RTKLIB's, "
              "median of interleaved rounds\n");
  for (const Capture& c : list) {
    const std::vector<char> bytes = loadRtcm3Captures({c.file});
    const RoundRatios r = rtklibRatio(bytes, 15);
    std::printf("  %-38s %-16s %6.2f x (quartiles %.2f to %.2f; target >= %.0f x: %s)\n", c.file, c.kind,
                r.median, r.low, r.high, c.target, r.median >= c.target ? "met" : "NOT met");
  }
}
#endif

void decodeBench(benchmark::State& state, const std::vector<char>& bytes) {
  long long epochs = 0;
  long long records = 0;
  long long allocs = 0;
  RTCM3Decoder::setWarningOutput(nullptr);
  // The records are handed on as the retrieval thread does; whoever takes them deletes
  // them later, outside the timed part.
  std::vector<Observation*> taken;
  taken.reserve(1 << 17);
  double lastEpoch = -1;
  for (auto _ : state) {
    const long long before = allocations;
    records += decodePass(bytes, taken);
    allocs += allocations - before;
    state.PauseTiming();
    for (Observation* obs : taken) {
      if (obs->GPSWeeks != lastEpoch) {
        ++epochs;
        lastEpoch = obs->GPSWeeks;
      }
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

void crcBench(benchmark::State& state, const std::vector<char>& bytes) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(crcPass(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}

// The decoder's CRC-24Q, to set beside the yardstick above.
void decoderCrcBench(benchmark::State& state, const std::vector<char>& bytes) {
  if (decoderCrcPass(bytes) != crcPass(bytes)) {
    state.SkipWithError("CRC-24Q differs from the yardstick");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(decoderCrcPass(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}

void BM_Rtcm3Decode(benchmark::State& state) { decodeBench(state, captures()); }
BENCHMARK(BM_Rtcm3Decode)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Crc24Only(benchmark::State& state) { crcBench(state, captures()); }
BENCHMARK(BM_Crc24Only)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Crc24(benchmark::State& state) { decoderCrcBench(state, captures()); }
BENCHMARK(BM_Crc24)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Rtcm3DecodeMsm7(benchmark::State& state) { decodeBench(state, msm7Captures()); }
BENCHMARK(BM_Rtcm3DecodeMsm7)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_Crc24OnlyMsm7(benchmark::State& state) { crcBench(state, msm7Captures()); }
BENCHMARK(BM_Crc24OnlyMsm7)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
  // Repetitions of the two benchmarks alternate rather than run in two blocks.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const RoundRatios r = interleavedRatio(captures(), 41, 8);
  if (r.rounds > 0) {
    std::printf("decoder / CRC-24Q-only throughput: %.3f, median of %d interleaved rounds "
                "(quartiles %.3f to %.3f; at least 0.36 expected, 0.5 the goal)\n",
                r.median, r.rounds, r.low, r.high);
  }
  const RoundRatios c = interleavedRatio(captures(), 41, 8, true);
  if (c.rounds > 0) {
    std::printf("decoder's CRC-24Q / byte-by-byte CRC-24Q throughput: %.3f, median of %d interleaved "
                "rounds (quartiles %.3f to %.3f)\n",
                c.median, c.rounds, c.low, c.high);
  }
  const RoundRatios m = interleavedRatio(msm7Captures(), 41, 8);
  if (m.rounds > 0) {
    std::printf("MSM7: decoder / CRC-24Q-only throughput: %.3f, median of %d interleaved rounds "
                "(quartiles %.3f to %.3f)\n",
                m.median, m.rounds, m.low, m.high);
  }
#ifdef KVT_HAVE_RTKLIB
  printRtklibRatios();
#endif
  return 0;
}
