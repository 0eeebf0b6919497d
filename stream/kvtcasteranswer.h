#pragma once

#include "stream/kvtreplyreader.h"

#include <QByteArray>

// A caster's answer to a stream request, read and judged: the answer line (the caster's
// own, behind a proxy's where one answers first) and, for an HTTP answer, its header block.
struct kvtCasterAnswer {
  enum class Kind {
    Stream,            // the stream follows
    Unauthorized,      // the credentials were refused
    NoSuchMountpoint,  // a source table: the caster's way of saying it has no such stream
    Unreadable,        // a stream in a coding that nothing here can read
    Wrong,             // anything else
  };

  kvtReplyReader::Status got = kvtReplyReader::Status::Ok;  // how reading the answer ended
  QByteArray line;            // the answer line that decides
  bool httpStream = false;    // an HTTP 200 that carries the stream
  bool sourceTable = false;   // an HTTP 200 that carries a source table
  bool chunked = false;       // the stream's body comes in chunked transfer coding
  QByteArray unreadable;      // the body's coding that cannot be read, when it has one

  // What the answer says, once it was read whole (got is Ok). No I/O.
  Kind kind() const;

  // Reads the answer from the reader: the line, and after an HTTP 200 its header block.
  // The answer is a stream when it says so (gnss/data, or any 200 to NTRIP 2); otherwise
  // the line behind the block answers, as behind a proxy, and a second status line there
  // is the caster's. Other codes are judged by their status line.
  static kvtCasterAnswer read(kvtReplyReader& reader, int ntripVersion);
};
