// RTCM 2 decoding speed on a real receiver log (testglo.rtcm2), beside a pass over the
// same bytes that only assembles 30-bit words and checks their parity: the least any
// RTCM 2 reader does. Prints both rates and decoding's share of the baseline.
#include "core/kvtclock.h"
#include "decoders/RTCM2.h"
#include "decoders/RTCM2Decoder.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <map>
#include <string>

namespace {

QByteArray capture() {
  // Read once and shared by both benchmarks. A file that cannot be opened leaves an empty array,
  // which each benchmark reports as a skip.
  static const QByteArray bytes = [] {
    QFile f(QStringLiteral(KVT_SOURCE_DIR "/../shared/data/rtcm2/testglo.rtcm2"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();
  return bytes;
}

constexpr int blockSize = 1024;  // a typical socket read

void BM_Rtcm2Decode(benchmark::State& state) {
  QByteArray bytes = capture();
  if (bytes.isEmpty()) {
    state.SkipWithError("../shared/data/rtcm2/testglo.rtcm2 missing");
    return;
  }
  // Pins the program's clock, so that decoding which consults it sees the same time however late
  // the benchmark is run.
  kvtClock::setFixed(QDateTime(QDate(2009, 12, 18), QTime(23, 12, 0), Qt::UTC));
  size_t records = 0;
  for (auto _ : state) {
    // A new decoder for each pass, so that no pass starts with state left by the one before.
    RTCM2Decoder dec;
    for (int pos = 0; pos < bytes.size(); pos += blockSize) {
      // The last piece may be shorter: 2500 bytes go in as 1024, 1024 and 452.
      dec.Decode(bytes.data() + pos, qMin(blockSize, int(bytes.size()) - pos));
      records += size_t(dec.obsList.size());
      // The records belong to the caller. They are deleted and the list cleared after each block,
      // since pointers left in it would be deleted again at the next one.
      qDeleteAll(dec.obsList);
      dec.obsList.clear();
    }
  }
  benchmark::DoNotOptimize(records);
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_Rtcm2WordsAndParityOnly(benchmark::State& state) {
  const QByteArray bytes = capture();
  if (bytes.isEmpty()) {
    state.SkipWithError("../shared/data/rtcm2/testglo.rtcm2 missing");
    return;
  }
  for (auto _ : state) {
    rtcm2::ThirtyBitWord word;
    unsigned good = 0;
    int inWord = 0;
    for (char c : bytes) {
      word.append(static_cast<unsigned char>(c));
      // An RTCM 2 byte carries six data bits, so five bytes complete a 30-bit word, and parity is
      // checked once per word.
      if (++inWord == 5) {
        good += word.validParity() ? 1 : 0;
        inWord = 0;
      }
    }
    // Keeps the count observable; otherwise the compiler could drop the parity work being timed.
    benchmark::DoNotOptimize(good);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

// Medians of a few repetitions: the ratio should not follow the load of a shared machine.
BENCHMARK(BM_Rtcm2Decode)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Rtcm2WordsAndParityOnly)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints as the console reporter does and also keeps each benchmark's byte rate under its function
// name, for main to compare once the runs are over.
class RateReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Iteration) {
        // Takes the rate of a single run, should one be reported; among the aggregates only the
        // median is kept, not the mean or the deviation.
        rates[r.run_name.function_name] = it->second.value;
      } else if (r.aggregate_name == "median") {
        rates[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto decode = reporter.rates.find("BM_Rtcm2Decode");
  const auto baseline = reporter.rates.find("BM_Rtcm2WordsAndParityOnly");
  // A benchmark that was filtered out or skipped may leave no rate, and a zero baseline cannot be
  // divided by; the summary line is then omitted.
  if (decode == reporter.rates.end() || baseline == reporter.rates.end() || baseline->second <= 0) {
    return 0;
  }
  // Rates of 60 and 100 MiB/s would print a ratio of 0.60. The target is only printed: the exit
  // status stays 0 whatever the ratio.
  std::printf("RTCM 2 decoding: %.1f MiB/s; words and parity only: %.1f MiB/s; ratio %.2f (target >= 0.50)\n",
              decode->second / 1048576, baseline->second / 1048576, decode->second / baseline->second);
  return 0;
}
