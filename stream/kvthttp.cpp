#include "stream/kvthttp.h"

#include <QList>

int kvtHttpAnswer::statusCode(const QByteArray& line) {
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
  if (line.size() > 12 && line.at(12) != ' ' && line.at(12) != '\r' && line.at(12) != '\n') {
    return 0;
  }
  return code;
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
    for (const QByteArray& coding : value.toLower().split(',')) {
      if (coding.trimmed() == "chunked") {
        chunked = true;
      }
    }
  } else if (name == "content-length") {
    bool ok = false;
    const qint64 n = value.toLongLong(&ok);
    contentLength = ok && n >= 0 ? n : -1;
  }
}
