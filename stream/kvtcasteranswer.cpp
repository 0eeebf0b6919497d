/*
 * Reads a caster's reply in at most two rounds, then classifies it. The reading step stores its
 * findings in the flags and the deciding line, and the classifying step works from those alone.
 */
#include "stream/kvtcasteranswer.h"

#include "stream/kvthttp.h"
#include "stream/kvtntriprequest.h"

#include <QList>

kvtCasterAnswer::Kind kvtCasterAnswer::kind() const {
  if (!httpStream && (line.contains("Unauthorized") || kvtHttpAnswer::statusCode(line) == 401)) {
    return Kind::Unauthorized;
  }
  if (sourceTable || line.startsWith("SOURCETABLE 200 OK")) {
    return Kind::NoSuchMountpoint;
  }
  if (!httpStream && !line.startsWith("ICY 200 OK")) {
    return Kind::Wrong;
  }
  // Only an HTTP stream ever sets unreadable, so an ICY answer ends as Stream.
  return unreadable.isEmpty() ? Kind::Stream : Kind::Unreadable;
}

kvtCasterAnswer kvtCasterAnswer::read(kvtReplyReader& reader, int ntripVersion) {
  kvtCasterAnswer answer;
  answer.got = reader.readLine(answer.line);
  // A plain 200 to NTRIP 1 without gnss/data uses up level 0: its header block is dropped and the
  // line behind it is judged at level 1.
  for (int level = 0; level < 2 && answer.got == kvtReplyReader::Status::Ok &&
                      !answer.line.contains("ICY 200 OK") && !answer.line.startsWith("SOURCETABLE 200 OK");
       ++level) {
    const int code = kvtHttpAnswer::statusCode(answer.line);
    // A line without a status code passes only at level 0 and only with "200 OK" in it; its block
    // is then skipped too.
    if ((code == 0 && !(level == 0 && answer.line.contains("200 OK"))) || (code != 0 && code != 200)) {
      break;
    }
    QList<QByteArray> header;
    answer.got = reader.readHeaderBlock(header, kvtNtripRequest::maxAnswerHeaderLines);
    if (answer.got != kvtReplyReader::Status::Ok) {
      break;
    }
    kvtHttpAnswer http;
    http.status = code;
    for (const QByteArray& h : header) {
      http.addHeaderLine(h);
    }
    if (code == 200 && http.isSourceTable()) {
      answer.sourceTable = true;
      break;
    }
    if (code == 200 && (ntripVersion == 2 || http.isGnssData())) {
      answer.httpStream = true;
      answer.chunked = http.chunked;
      answer.unreadable = http.unreadableCoding();
      break;
    }
    answer.got = reader.readLine(answer.line);
  }
  return answer;
}
