/*
 * Turns an HTTP answer's status line and header lines into plain values. Header lines are fed in
 * one at a time and build up state in the object, with each item of a coding list cleaned by
 * codingName before it is compared or stored. unreadableCoding reports from that state, so it is
 * called after the last header line. statusCode is static and does not set status.
 */
#include "stream/kvthttp.h"

#include <QList>

int kvtHttpAnswer::statusCode(const QByteArray& line) {
  // Nine characters of prefix plus three digits make 12, which keeps the at() calls below in
  // range.
  if (line.size() < 12 || !(line.startsWith("HTTP/1.0 ") || line.startsWith("HTTP/1.1 "))) {
    return 0;
  }
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    const char c = line.at(i);
    if (c < '0' || c > '9') {
      return 0;
    }
    code = code * 10 + (c - '0');
  }
  // "HTTP/1.1 2000" gives 0, not 200; a line may end right after the code.
  if (line.size() > 12 && line.at(12) != ' ' && line.at(12) != '\r' && line.at(12) != '\n') {
    return 0;
  }
  return code;
}

namespace {

// A coding of a header's list without its parameters, trimmed; shown in log lines, so
// kept short and printable.
QByteArray codingName(const QByteArray& item) {
  QByteArray name = item;
  const int semicolon = name.indexOf(';');
  if (semicolon >= 0) {
    name.truncate(semicolon);
  }
  name = name.trimmed().left(32);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
      c = '?';
    }
  }
  return name;
}

}  // namespace

QByteArray kvtHttpAnswer::unreadableCoding() const {
  // With both codings set, only the content coding is reported.
  if (!contentCoding.isEmpty()) {
    return "content coding " + contentCoding;
  }
  if (!transferCoding.isEmpty()) {
    return "transfer coding " + transferCoding;
  }
  return QByteArray();
}

void kvtHttpAnswer::addHeaderLine(const QByteArray& line) {
  const int colon = line.indexOf(':');
  if (colon <= 0) {
    return;
  }
  const QByteArray name = line.left(colon).trimmed().toLower();
  const QByteArray value = line.mid(colon + 1).trimmed();
  if (name == "content-type") {
    const int semicolon = value.indexOf(';');
    contentType = (semicolon < 0 ? value : value.left(semicolon)).trimmed().toLower();
  } else if (name == "transfer-encoding") {
    for (const QByteArray& item : value.toLower().split(',')) {
      const QByteArray coding = codingName(item);
      if (coding == "chunked") {
        // "gzip, chunked" sets both this flag and transferCoding "gzip".
        chunked = true;
      } else if (transferCoding.isEmpty() && !coding.isEmpty() && coding != "identity") {
        transferCoding = coding;
      }
    }
  } else if (name == "content-encoding") {
    for (const QByteArray& item : value.toLower().split(',')) {
      const QByteArray coding = codingName(item);
      if (contentCoding.isEmpty() && !coding.isEmpty() && coding != "identity") {
        contentCoding = coding;
      }
    }
  } else if (name == "content-length") {
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    // A repeated header overwrites the earlier length, even with -1, whereas the codings keep
    // their first value.
    contentLength = ok && n >= 0 ? n : -1;
  }
}
