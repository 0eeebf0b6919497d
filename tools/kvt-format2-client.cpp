// kvt-format2-client: an example client of KVT's binary port in format 2 ("outFormat" 2).
// It reads the port's bytes (or, with "-", standard input) and prints every epoch as the
// ASCII file has it: a line A, a line per record, a line C.
//
//   kvt-format2-client HOST PORT
//   kvt-format2-client - < captured-bytes
//
// It uses nothing of KVT: what a client of another program needs is here. Per epoch the
// port sends the byte A, then for each record the byte B and the record, then the byte C.
// A record (little-endian, no field aligned) begins with its version (uint16) and its whole
// length in bytes (uint16); version 2 goes on with the header length (uint8), the length of
// one observation (uint8), the number of observations N (uint8), the system letter, the
// satellite number (uint8), the GLONASS frequency channel (int8), 2 zero bytes, the GPS
// week (int32 at 12), the second of week (float64 at 16), the station (24 bytes at 24,
// zero-terminated); at the header length follow N observations: RINEX 3 code (3 bytes),
// loss-of-lock indicator (uint8), value (float64). A record of another version is skipped
// by its length; fields a later version adds behind the known ones are skipped likewise.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int input = 0;  // descriptor read from

// Exactly n bytes into out; false at the end of the input or on an error.
bool readAll(unsigned char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = read(input, out, n);
    if (got <= 0) {
      return false;
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

unsigned u16(const unsigned char* p) { return p[0] | (p[1] << 8); }

int32_t i32(const unsigned char* p) {
  uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  int32_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

double f64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  double d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

// The line of a version 2 record of length bytes; false when it does not hold together.
bool printRecord(const unsigned char* r, size_t length) {
  if (length < 48) return false;
  const size_t header = r[4], step = r[5], n = r[6];
  if (header < 48 || step < 12 || header + n * step > length) return false;
  char station[21];
  std::memcpy(station, r + 24, 20);
  station[20] = '\0';
  std::string line = station;
  char text[512];  // "%.3f" of any double fits
  std::snprintf(text, sizeof text, " %c%02u %d %.7f %zu", r[7], r[8], i32(r + 12), f64(r + 16), n);
  line += text;
  std::string lli = " LLI:";
  for (size_t k = 0; k < n; ++k) {
    const unsigned char* e = r + header + k * step;
    std::snprintf(text, sizeof text, " %c%c%c %.3f", e[0], e[1], e[2], f64(e + 4));
    line += text;
    if (e[0] == 'L') lli += static_cast<char>('0' + (e[3] & 7));
  }
  std::printf("%s%s\n", line.c_str(), lli.c_str());
  return true;
}

int connectTo(const char* host, const char* port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-") == 0) {
    input = 0;
  } else if (argc == 3) {
    input = connectTo(argv[1], argv[2]);
    if (input < 0) {
      std::fprintf(stderr, "kvt-format2-client: cannot connect to %s:%s\n", argv[1], argv[2]);
      return 1;
    }
  } else {
    std::fprintf(stderr, "usage: kvt-format2-client HOST PORT | kvt-format2-client -\n");
    return 2;
  }
  static unsigned char record[65536];
  bool saidVersion = false;
  unsigned char marker;
  while (readAll(&marker, 1)) {
    if (marker == 'A' || marker == 'C') {
      std::printf("%c\n", marker);
      if (marker == 'C') std::fflush(stdout);  // whole epochs for whoever reads on
      continue;
    }
    if (marker != 'B') {
      std::fprintf(stderr, "kvt-format2-client: byte 0x%02x where A, B or C belongs: not format 2\n", marker);
      return 1;
    }
    if (!readAll(record, 4)) break;
    const unsigned version = u16(record), length = u16(record + 2);
    if (length < 4 || !readAll(record + 4, length - 4)) {
      std::fprintf(stderr, "kvt-format2-client: record cut short\n");
      return 1;
    }
    if (version != 2) {
      if (!saidVersion) std::fprintf(stderr, "kvt-format2-client: records of version %u skipped\n", version);
      saidVersion = true;
      continue;
    }
    if (!printRecord(record, length)) {
      std::fprintf(stderr, "kvt-format2-client: a record of version 2 that does not hold together\n");
      return 1;
    }
  }
  std::fflush(stdout);
  return 0;
}
