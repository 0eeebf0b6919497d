#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

// The bytes of the named RTCM 3 captures, one after another. A missing capture ends the
// benchmark: a figure measured on less data would not compare with earlier runs.
inline std::vector<char> loadRtcm3Captures(std::initializer_list<const char*> files) {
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
