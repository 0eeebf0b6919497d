#pragma once

#include <QByteArray>

// Incremental decoder of HTTP/1.1 chunked transfer coding: bytes as they arrive from the
// socket in, the payload out. Chunk boundaries may fall anywhere, also inside a size line;
// chunk extensions (";name=value") are skipped; the final zero-size chunk ends the body,
// and the trailer behind it is ignored. Pure: no I/O, no clock.
class kvtChunkDecoder {
public:
  enum class Status {
    More,   // everything consumed; more bytes may follow
    Done,   // the final chunk has been seen; bytes behind it were not consumed
    Error,  // the coding is broken (errorText tells how); nothing more is decoded
  };

  // Appends the payload bytes in data[0..size) to out (which is not cleared).
  Status feed(const char* data, qint64 size, QByteArray& out);

  Status status() const { return status_; }
  const char* errorText() const { return error_; }
  void reset() { *this = kvtChunkDecoder(); }

  // Longest size line (digits, extensions, blanks) accepted.
  static constexpr int maxSizeLine = 4096;

private:
  enum class State { Size, Extension, SizeLF, Data, DataCR, DataLF };
  Status fail(const char* text);

  State state_ = State::Size;
  Status status_ = Status::More;
  const char* error_ = "";
  quint64 remaining_ = 0;  // payload bytes left in the current chunk
  int digits_ = 0;         // hexadecimal digits of the size seen so far
  int lineLength_ = 0;     // bytes of the current size line
  bool sizeEnded_ = false; // blanks after the digits: no more digits allowed
};
