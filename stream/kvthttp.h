#pragma once

#include <QByteArray>

// What the program reads from an HTTP answer's status line and header block. Pure: lines
// in (each with or without its line end), facts out.
struct kvtHttpAnswer {
  int status = 0;           // status code of an "HTTP/1.x NNN ..." line; 0 for any other line
  QByteArray contentType;   // Content-Type value, lower case, without parameters
  bool chunked = false;     // Transfer-Encoding names chunked
  qint64 contentLength = -1;  // Content-Length; -1 when absent or not a number
  // The first content coding (Content-Encoding) and the first transfer coding besides
  // chunked (Transfer-Encoding) that the body comes in, lower case; empty for none or
  // "identity". The program reads neither (gzip, deflate, br, ...).
  QByteArray contentCoding;
  QByteArray transferCoding;

  // "HTTP/1.0" or "HTTP/1.1", a blank, three digits: the code; 0 otherwise.
  static int statusCode(const QByteArray& line);
  // Takes one header line into account (unknown headers are ignored).
  void addHeaderLine(const QByteArray& line);

  // What of the body's codings cannot be read, for a log line ("content coding gzip",
  // "transfer coding deflate"); empty when the body is plain or only chunked.
  QByteArray unreadableCoding() const;

  // The caster's answer is a GNSS stream (NTRIP 2's "gnss/data").
  bool isGnssData() const { return contentType == "gnss/data"; }
  // ... or its source table ("gnss/sourcetable").
  bool isSourceTable() const { return contentType == "gnss/sourcetable"; }

  // Most bytes a header block may have before the peer counts as broken.
  static constexpr qint64 maxHeaderBytes = 64 * 1024;
  // Most header lines.
  static constexpr int maxHeaderLines = 100;
};
