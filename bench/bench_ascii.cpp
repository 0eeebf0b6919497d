// ASCII output line formatting: the lines of the records of recorded 1004/1012 streams, as
// the synchronizer writes them, built field by field by kvtPutFixed/kvtPutInt, next to the
// same lines from one snprintf in the C locale (kvtFormatC). Prints how many times faster
// the fields are than snprintf, and checks that both made the same bytes.
//
// The ratio comes from interleaved rounds (fields, snprintf, snprintf, fields) in thread CPU
// time, so that the load of a shared machine weighs on both sides of every round alike; the
// median of the rounds is printed with the quartiles.
#include "core/kvtoutput.h"
#include "bench/rtcm3captures.h"
#include "decoders/RTCM3Decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::vector<Observation> decodedRecords() {
  std::vector<char> bytes = loadRtcm3Captures({"testglo.rtcm3", "sn-1012_first.rtcm", "gpsd-rtcm3-2.log"});
  RTCM3Decoder::setWarningOutput(nullptr);
  RTCM3Decoder decoder;
  decoder.Decode(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<Observation> records;
  for (Observation* obs : decoder.obsList) {
    std::memcpy(obs->StatID, "M0001", 6);
    records.push_back(*obs);
    delete obs;
  }
  decoder.obsList.clear();
  RTCM3Decoder::setWarningOutput(stderr);
  return records;
}

// The line as the synchronizer builds it.
char* fieldsLine(char* p, const Observation& obs) {
  const size_t idLength = std::strlen(obs.StatID);
  std::memcpy(p, obs.StatID, idLength);
  p += idLength;
  *p++ = ' ';
  *p++ = obs.satSys;
  p = kvtPutInt(p, obs.satNum, 2, true);
  *p++ = ' ';
  p = kvtPutInt(p, obs.GPSWeek, 4);
  *p++ = ' ';
  p = kvtPutFixed(p, obs.GPSWeeks, 14, 7);
  for (const double value : {obs.C1, obs.C2, obs.P1, obs.P2, obs.L1, obs.L2, obs.S1, obs.S2}) {
    if (p == nullptr) {
      return nullptr;
    }
    *p++ = ' ';
    p = kvtPutFixed(p, value, 14, 3);
  }
  if (p == nullptr) {
    return nullptr;
  }
  *p++ = ' ';
  p = kvtPutInt(p, obs.SNR1);
  *p++ = ' ';
  p = kvtPutInt(p, obs.SNR2);
  *p++ = '\n';
  return p;
}

char* printfLine(char* p, const Observation& obs) {
  return p + kvtFormatC(p, 1024,
                        "%.*s %c%02d %4d %14.7f %14.3f %14.3f %14.3f %14.3f %14.3f %14.3f %14.3f "
                        "%14.3f %d %d\n",
                        static_cast<int>(sizeof(obs.StatID)), obs.StatID, obs.satSys, obs.satNum,
                        obs.GPSWeek, obs.GPSWeeks, obs.C1, obs.C2, obs.P1, obs.P2, obs.L1, obs.L2,
                        obs.S1, obs.S2, obs.SNR1, obs.SNR2);
}

double threadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main() {
  const std::vector<Observation> records = decodedRecords();
  if (records.empty()) {
    std::fprintf(stderr, "no records decoded\n");
    return 1;
  }
  std::vector<char> fieldsText(records.size() * 1024);
  std::vector<char> printfText(records.size() * 1024);
  size_t fieldsLength = 0;
  size_t printfLength = 0;
  long long slowLines = 0;
  const auto timeFields = [&] {
    const double t0 = threadSeconds();
    char* p = fieldsText.data();
    for (const Observation& obs : records) {
      char* end = fieldsLine(p, obs);
      if (end == nullptr) {
        ++slowLines;  // the caster takes the general formatter for such a line
        end = printfLine(p, obs);
      }
      p = end;
    }
    fieldsLength = static_cast<size_t>(p - fieldsText.data());
    return threadSeconds() - t0;
  };
  const auto timePrintf = [&] {
    const double t0 = threadSeconds();
    char* p = printfText.data();
    for (const Observation& obs : records) {
      p = printfLine(p, obs);
    }
    printfLength = static_cast<size_t>(p - printfText.data());
    return threadSeconds() - t0;
  };
  timeFields();
  timePrintf();
  if (fieldsLength != printfLength || std::memcmp(fieldsText.data(), printfText.data(), fieldsLength) != 0) {
    std::fprintf(stderr, "the lines differ from snprintf's\n");
    return 1;
  }
  const long long slowPerPass = slowLines;
  std::vector<double> ratios;
  double fieldsSpent = 0;
  int passes = 0;
  for (int round = 0; round < 41; ++round) {
    const double f1 = timeFields();
    const double p1 = timePrintf();
    const double p2 = timePrintf();
    const double f2 = timeFields();
    fieldsSpent += f1 + f2;
    passes += 2;
    if (f1 + f2 > 0) {
      ratios.push_back((p1 + p2) / (f1 + f2));
    }
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%zu lines of %zu bytes, %lld through the general formatter; fields: %.0f ns a line\n",
              records.size(), fieldsLength, slowPerPass,
              1e9 * fieldsSpent / passes / static_cast<double>(records.size()));
  std::printf("snprintf / fields time per line: %.2f, median of %zu interleaved rounds (quartiles %.2f to %.2f)\n",
              ratios[ratios.size() / 2], ratios.size(), ratios[ratios.size() / 4],
              ratios[ratios.size() * 3 / 4]);
  return 0;
}
