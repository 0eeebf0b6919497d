/*
 * Decodes byte by byte, but copies payload in runs. All progress lives in members, so a call may
 * end after any byte and the next one resumes there. A chunk moves from Size, perhaps through
 * Extension, to SizeLF, Data, DataCR and DataLF, then back to Size. Done and Error last until
 * reset().
 */
#include "stream/kvtchunked.h"

#include <algorithm>
#include <limits>

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace

kvtChunkDecoder::Status kvtChunkDecoder::fail(const char* text) {
  error_ = text;
  status_ = Status::Error;
  return status_;
}

kvtChunkDecoder::Status kvtChunkDecoder::feed(const char* data, qint64 size, QByteArray& out) {
  if (status_ != Status::More) {
    return status_;
  }
  qint64 i = 0;
  while (i < size) {
    const char c = data[i];
    switch (state_) {
      case State::Size:
      case State::Extension:
      case State::SizeLF:
        // A bare line feed passes here twice, in Size and again in SizeLF, and so counts twice.
        if (++lineLength_ > maxSizeLine) {
          return fail("chunk size line too long");
        }
        break;
      default:
        break;
    }
    switch (state_) {
      case State::Size: {
        const int v = hexValue(c);
        if (v >= 0 && !sizeEnded_) {
          // Above this bound, another digit would overflow 64 bits.
          if (remaining_ > (std::numeric_limits<quint64>::max() >> 4)) {
            return fail("chunk size too large");
          }
          // "1A" gives 1, then 1 * 16 + 10 = 26. The sum starts at 0 because Data is left only
          // when remaining_ is 0.
          remaining_ = remaining_ * 16 + static_cast<quint64>(v);
          ++digits_;
        } else if (c == ' ' || c == '\t') {
          // Blanks before the first digit are skipped; after it they close the number, so "1 2"
          // fails instead of reading as 0x12.
          sizeEnded_ = digits_ > 0;
        } else if (c == ';') {
          state_ = State::Extension;
        } else if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == '\n') {
          state_ = State::SizeLF;
          continue;  // the same byte ends the line below
        } else {
          return fail("bad chunk size line");
        }
        ++i;
        break;
      }
      case State::Extension:
        if (c == '\r') {
          state_ = State::SizeLF;
        } else if (c == '\n') {
          state_ = State::SizeLF;
          continue;
        }
        ++i;
        break;
      case State::SizeLF:
        if (c != '\n') {
          return fail("chunk size line without line feed");
        }
        ++i;
        // Without this check an empty line would pass for the final chunk, as remaining_ is 0.
        if (digits_ == 0) {
          return fail("chunk size line without a number");
        }
        lineLength_ = 0;
        digits_ = 0;
        sizeEnded_ = false;
        if (remaining_ == 0) {
          status_ = Status::Done;
          return status_;
        }
        state_ = State::Data;
        break;
      case State::Data: {
        // With 26 bytes due and 10 in the buffer, 10 are copied and 16 wait for the next call.
        const qint64 n = static_cast<qint64>(std::min<quint64>(remaining_, static_cast<quint64>(size - i)));
        out.append(data + i, static_cast<qsizetype>(n));
        i += n;
        remaining_ -= static_cast<quint64>(n);
        if (remaining_ == 0) {
          state_ = State::DataCR;
        }
        break;
      }
      case State::DataCR:
        if (c == '\r') {
          state_ = State::DataLF;
          ++i;
        } else if (c == '\n') {
          // The index stays, so DataLF consumes this same byte.
          state_ = State::DataLF;  // a bare line feed is taken as the line end
        } else {
          return fail("chunk data not followed by its line end");
        }
        break;
      case State::DataLF:
        if (c != '\n') {
          return fail("chunk data not followed by its line end");
        }
        ++i;
        state_ = State::Size;
        break;
    }
  }
  return status_;
}
