#pragma once

#include "core/kvtrecordpool.h"

#include <QMetaType>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// One satellite's observations at one epoch from one stream. The in-memory layout is also
// the record image of the binary output port, so it is fixed to the byte: 120 bytes,
// little-endian, doubles at 8-byte offsets, every padding byte zero.
class Observation {
public:
  Observation() {
    // Zero every byte, padding and unused name bytes included: the record goes out as it is.
    // Seven 16-byte stores and one of 8: a memset (or a copy of a zero image) of this size
    // may become a slow-starting string instruction.
    typedef char Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    Chunk* p = reinterpret_cast<Chunk*>(this);
    const Chunk z = {};
    p[0] = z;
    p[1] = z;
    p[2] = z;
    p[3] = z;
    p[4] = z;
    p[5] = z;
    p[6] = z;
    const uint64_t tail = 0;
    std::memcpy(reinterpret_cast<char*>(this) + 112, &tail, sizeof tail);
    satSys = 'G';
  }
  Observation(const Observation& other);
  Observation& operator=(const Observation& other);

  // GPSWeek * 604800 + floor(GPSWeeks + 0.5): the whole-second epoch by which the
  // synchronizer and the RINEX writer group records.
  long wholeSecondEpoch() const;

  // A record is made per satellite and epoch on a retrieval thread and deleted, mostly on
  // another thread, by whoever holds it last: its memory comes from and goes back to the
  // record pool. Placement forms for containers that hold records by value.
  static void* operator new(std::size_t size) {
    return size == kvtRecordPool::blockSize ? kvtRecordPool::take() : ::operator new(size);
  }
  static void operator delete(void* p, std::size_t size) noexcept {
    if (size == kvtRecordPool::blockSize) {
      kvtRecordPool::give(p);
    } else {
      ::operator delete(p);
    }
  }
  static void* operator new(std::size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}

  int32_t flags;
  char    StatID[21];
  char    satSys;
  // two bytes of padding, kept zero by the constructor
  int32_t satNum;
  int32_t slot;
  int32_t GPSWeek;
  double  GPSWeeks;
  double  C1;
  double  C2;
  double  P1;
  double  P2;
  double  L1;
  double  L2;
  double  S1;
  double  S2;
  int32_t SNR1;
  int32_t SNR2;
};

static_assert(sizeof(double) == 8 && sizeof(int32_t) == 4, "record needs binary64 and 32-bit ints");
static_assert(offsetof(Observation, flags) == 0, "record layout");
static_assert(offsetof(Observation, StatID) == 4, "record layout");
static_assert(offsetof(Observation, satSys) == 25, "record layout");
static_assert(offsetof(Observation, satNum) == 28, "record layout");
static_assert(offsetof(Observation, slot) == 32, "record layout");
static_assert(offsetof(Observation, GPSWeek) == 36, "record layout");
static_assert(offsetof(Observation, GPSWeeks) == 40, "record layout");
static_assert(offsetof(Observation, C1) == 48, "record layout");
static_assert(offsetof(Observation, C2) == 56, "record layout");
static_assert(offsetof(Observation, P1) == 64, "record layout");
static_assert(offsetof(Observation, P2) == 72, "record layout");
static_assert(offsetof(Observation, L1) == 80, "record layout");
static_assert(offsetof(Observation, L2) == 88, "record layout");
static_assert(offsetof(Observation, S1) == 96, "record layout");
static_assert(offsetof(Observation, S2) == 104, "record layout");
static_assert(offsetof(Observation, SNR1) == 112, "record layout");
static_assert(offsetof(Observation, SNR2) == 116, "record layout");
static_assert(sizeof(Observation) == 120, "record image is 120 bytes");
static_assert(sizeof(Observation) == kvtRecordPool::blockSize, "the pool's blocks hold a record");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record image is little-endian: build on a little-endian machine"
#endif

Q_DECLARE_METATYPE(Observation*)

// Physical constants of GPS signal processing.
class t_CST {
public:
  static constexpr double c = 299792458.0;
  static constexpr double freq1 = 1575420000.0;
  static constexpr double freq2 = 1227600000.0;
  static constexpr double lambda1 = c / freq1;
  static constexpr double lambda2 = c / freq2;

  t_CST() = delete;
};
