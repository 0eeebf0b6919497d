#pragma once

// FakeCaster: a scripted NTRIP caster / web server on 127.0.0.1 for tests.
//
// It listens on a free loopback port and serves from a thread of its own, so a test may
// block its main thread in a client call (kvtGetThread::request, getFullTable, ...).
//
//   FakeCaster caster;                                    // listening from here on
//   caster.setReply("/", FakeReply::send(FakeCaster::sourceTable(
//       {FakeCaster::strRecord("MOUNT0", "RTCM 3.0", "NET1"),
//        FakeCaster::netRecord("NET1", "http://reg.example/")})));
//   caster.setReply("/MOUNT0", FakeReply::send(FakeCaster::icyOk("bytes")));
//   caster.setReplies("/MOUNT1", {FakeReply::drop(FakeCaster::icyOk(data), 40),
//                                 FakeReply::send(FakeCaster::icyOk(data))});
//   QUrl url = caster.url("/MOUNT0", "user", "pass");     // http://user:pass@127.0.0.1:port/MOUNT0
//   ... client works ...
//   QVERIFY(caster.waitForRequests(1));
//   QCOMPARE(caster.requests().at(0), expectedBytes);
//
// Requests: a connection's request is complete at the first "\r\n\r\n". Its target is
// taken from "GET <target> HTTP/..."; an absolute target ("http://host:port/path", the
// proxy form) is reduced to its path, and an empty path counts as "/". The reply is
// chosen by that path: setReply gives every connection to the path the same reply;
// setReplies gives the n-th connection to the path the n-th reply and the last one to all
// later connections. A path without a script gets the default reply (setDefaultReply;
// initially: close at once without a byte).
//
// Replies (FakeReply):
//   send(bytes, close)  the bytes at once; closes afterwards when close is true
//   silence()           accept and read, send nothing, keep the connection open
//   drop(bytes, n)      the first n bytes of bytes, then close the connection
//   drip(bytes, ms)     one byte every ms milliseconds, then keep the connection open
//   .streamed(chunk, ms, count)  after the bytes, send chunk every ms milliseconds,
//                       count times (0: until the connection ends); chunks are skipped
//                       while more than 1 MiB waits unsent, so a client that stops
//                       reading cannot make the caster grow
//   .closing()          close once everything (bytes and counted chunks) has been sent
//   .live(next, ms)     after the bytes, every ms milliseconds the bytes next() gives,
//                       when they differ from those it gave before on this connection: a
//                       live stream (next() makes the current epoch), which every caster
//                       given the same next() serves alike
//   relay(port)         an HTTP proxy's work: the request (its target reduced to the path)
//                       goes to 127.0.0.1:port, and everything that peer answers comes back
//
// Answer builders: icyOk(bytes) "ICY 200 OK\r\n" + bytes; sourceTable(records) a whole
// "SOURCETABLE 200 OK" answer with headers, one record per line and "ENDSOURCETABLE";
// strRecord / netRecord / casRecord build records; unauthorized() an HTTP 401 answer;
// viaProxy(inner) puts a proxy's "HTTP/1.0 200 OK" status line and headers before inner.
//
// Records: requests() holds, per accepted connection in accept order, every byte it has
// received so far (the request, a GGA line behind it, ...). waitForRequests(n) waits until
// n connections have sent a complete request; waitForClosed(n) until n connections have
// ended (the whole request is then in requests()). closeConnections() drops every open
// connection at once (a caster going down mid-stream). stopListening() closes the
// listener (connections are refused from then on), listenAgain() opens it again on the
// same port (the caster back).
//
// freePort() returns a port that was free a moment ago (for peers started by tests), below
// the kernel's range of ephemeral ports so that no other socket of the machine is given it
// in the meantime.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

struct FakeReply {
  QByteArray bytes;
  bool silent = false;
  int dropAfter = -1;       // >= 0: send only this many bytes of `bytes`, then close
  int dripMs = 0;           // > 0: one byte of `bytes` every dripMs milliseconds
  bool closeAfter = false;  // close when everything has been sent
  QByteArray streamChunk;   // sent every streamMs after `bytes`
  int streamMs = 0;
  int streamCount = 0;      // 0: without end
  quint16 relayPort = 0;    // > 0: relay to this loopback port
  std::function<QByteArray()> liveNext;  // set: a live stream (see live)

  static FakeReply send(const QByteArray& bytes, bool close = false);
  static FakeReply silence();
  static FakeReply drop(const QByteArray& bytes, int n);
  static FakeReply drip(const QByteArray& bytes, int ms);
  static FakeReply relay(quint16 port);
  FakeReply streamed(const QByteArray& chunk, int ms, int count = 0) const;
  FakeReply closing() const;
  FakeReply live(std::function<QByteArray()> next, int ms) const;
};

class FakeCaster {
public:
  FakeCaster();
  ~FakeCaster();
  FakeCaster(const FakeCaster&) = delete;
  FakeCaster& operator=(const FakeCaster&) = delete;

  quint16 port() const;
  QString host() const { return QStringLiteral("127.0.0.1"); }
  // http://[user[:password]@]127.0.0.1:port<path>
  QUrl url(const QString& path = QString(), const QString& user = QString(),
           const QString& password = QString()) const;

  void setReply(const QString& path, const FakeReply& reply);
  void setReplies(const QString& path, const QList<FakeReply>& replies);
  void setDefaultReply(const FakeReply& reply);

  QList<QByteArray> requests() const;
  int connectionCount() const;
  bool waitForRequests(int n, int timeoutMs = 5000) const;
  bool waitForClosed(int n, int timeoutMs = 5000) const;
  void closeConnections();
  void stopListening();
  bool listenAgain();

  static QByteArray icyOk(const QByteArray& bytes = QByteArray());
  static QByteArray unauthorized();
  static QByteArray viaProxy(const QByteArray& inner);
  static QByteArray sourceTable(const QStringList& records);
  // An STR record with all 19 fields.
  static QString strRecord(const QString& mountPoint, const QString& format = QStringLiteral("RTCM 3.0"),
                           const QString& network = QStringLiteral("NET1"), bool nmea = false);
  // A NET record: web-str is where skeleton files lie ("none" for none), web-reg where to register.
  static QString netRecord(const QString& identifier, const QString& webReg,
                           const QString& webStr = QStringLiteral("none"));
  static QString casRecord(const QString& host, int port, const QString& identifier = QStringLiteral("FAKE"));

  static quint16 freePort();

private:
  struct Impl;
  std::unique_ptr<Impl> d;
};
