/*
 * Runs the built program as a child process and judges it only from outside: by its exit code, its
 * two output streams, its log, its status endpoint and the requests a fake caster receives. Most
 * tests pair a table of rows with one body: the body writes a configuration if the case needs one,
 * starts the process, waits for it and compares. The tests share the configuration file and the
 * log under HOME, so the configuration is deleted before every row, and tests that read the log
 * delete it themselves. Status 2 is expected for a command line or configuration that cannot be
 * used, status 1 for a source table that could not be had.
 */
#include "support/fakecaster.h"
#include "support/testdata.h"

#include <QtTest>

// The kvt executable as a real process in a temporary HOME.
class tst_main : public QObject {
  Q_OBJECT

private:
  // The rest of the environment is passed on, HOME above all, so that the child reads and writes
  // the same configuration file as the test. Without the display variables the result does not
  // depend on the desktop the tests are started from; tests that want a window add the offscreen
  // platform to this.
  static QProcessEnvironment headless() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    return env;
  }

  struct Run {
    // Stays -1 when the process crashed, did not start or ran past the time limit, so it can match
    // none of the expected codes 0, 1 and 2.
    int status = -1;
    QByteArray out;
    QByteArray err;
  };
  static Run run(const QStringList& args, QProcessEnvironment env = headless()) {
    QProcess kvt;
    kvt.setProcessEnvironment(env);
    // The arguments go to the process without a shell, so ${HOME} or ${KVT_T_PW} arrives as
    // written and it is the program that has to deal with it.
    kvt.start(kvtBinaryPath(), args);
    Run r;
    if (kvt.waitForFinished(30000) && kvt.exitStatus() == QProcess::NormalExit) {
      r.status = kvt.exitCode();
    }
    // Read whether or not the process ended in time, so that a failing check can still print what
    // it said. A process still running is killed when kvt goes out of scope.
    r.out = kvt.readAllStandardOutput();
    r.err = kvt.readAllStandardError();
    return r;
  }
  // A missing file and an empty one both give an empty result; where that difference matters, the
  // test asks QFile::exists instead.
  static QByteArray confText() {
    QFile f(QDir::homePath() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }

private slots:
  // Qt Test calls this before every test function and again before every data row, so no row sees
  // the configuration, or the defaults, that an earlier one left behind.
  void init() { QFile::remove(QDir::homePath() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf"); }

  // --set changes the run, not the file; --print-config shows the result, passwords masked.
  void setAndPrintConfig_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("printed");  // each a line of standard output
    QTest::addColumn<QByteArray>("said");         // on standard error
    // A password written out is masked, while a reference to an environment variable is printed as
    // it stands, since it names the secret without giving it away.
    QTest::newRow("file as it is") << QStringList{"--print-config"} << 0
                                   << QByteArrayList{"casterPassword=***", "waitTime=2",
                                                     "mountPoints=//me:***@h:2101/ABCD0 RTCM_3.0 50.09 8.66 no, "
                                                     "//me:${KVT_T_PW}@h:2101/EFGH1 RTCM_3.0 1 2 no"}
                                   << QByteArray();
    // Covers both spellings, the value as the next argument and after an equals sign. The leading
    // comment line lists the keys sorted, not in the order given, and casterPassword still comes
    // from the file because an override replaces its own key only.
    QTest::newRow("two overrides") << QStringList{"--set", "waitTime=5", "--set=outFile=${HOME}/o.txt", "--print-config"}
                                   << 0
                                   << QByteArrayList{"; given with --set: outFile, waitTime", "waitTime=5",
                                                     "outFile=${HOME}/o.txt", "casterPassword=***"}
                                   << QByteArray();
    QTest::newRow("an entry's password from the command line")
        << QStringList{"--set", "mountPoints=//u:pw2@h:1/X RTCM_3 1 2 no", "--print-config"} << 0
        << QByteArrayList{"mountPoints=//u:***@h:1/X RTCM_3 1 2 no"} << QByteArray();
    // Keys are case-sensitive: waittime is not taken for waitTime but refused with a suggestion,
    // and nothing is run.
    QTest::newRow("misspelt key") << QStringList{"--set", "waittime=3", "--print-config"} << 2 << QByteArrayList{}
                                  << QByteArray("unknown key \"waittime\" (did you mean \"waitTime\"?)");
    QTest::newRow("no value") << QStringList{"--print-config", "--set"} << 2 << QByteArrayList{}
                              << QByteArray("Missing value after '--set'");
    QTest::newRow("log level without -nw") << QStringList{"--log-level", "warning"} << 2 << QByteArrayList{}
                                           << QByteArray("--log-level is for the run without a window (-nw)");
    QTest::newRow("unknown log level") << QStringList{"-nw", "--log-level", "debug"} << 2 << QByteArrayList{}
                                       << QByteArray("--log-level is info, warning or error, not \"debug\"");
  }
  void setAndPrintConfig() {
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArrayList, printed);
    QFETCH(QByteArray, said);
    kvtWriteConfig({"casterPassword=pw1", "waitTime=2",
                    "mountPoints=//me:pw1@h:2101/ABCD0 RTCM_3.0 50.09 8.66 no, //me:${KVT_T_PW}@h:2101/EFGH1 RTCM_3.0 1 2 no"});
    // Taken after the configuration is written and before the process starts, so the comparison at
    // the end catches any write by the child, even a mere reformatting.
    const QByteArray before = confText();
    const Run r = run(args);
    QCOMPARE(r.status, status);
    // Whole lines are compared, so an expected waitTime=5 would not be met by waitTime=50. The
    // order of the lines is not checked.
    const QList<QByteArray> lines = r.out.split('\n');
    for (const QByteArray& line : printed) {
      QVERIFY2(lines.contains(line), r.out.constData());
    }
    // An empty text is contained in any output, so the rows that expect no message leave standard
    // error unchecked here.
    QVERIFY2(r.err.contains(said), r.err.constData());
    // pw1 stands in the file twice, as casterPassword and inside a mountpoint URL, and pw2 comes
    // from the command line; all three places have to be masked.
    QVERIFY2(!r.out.contains("pw1") && !r.out.contains("pw2"), r.out.constData());
    QCOMPARE(confText(), before);  // no defaults, no override written
  }

  // A caster's table on standard output, or why not on standard error.
  void sourceTable_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("chunk");  // sent every 2 ms after the reply, without end
    QTest::addColumn<QString>("argument");  // %1: the caster's host:port
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");      // exact; "*": anything with a record
    QTest::addColumn<QByteArray>("said");     // part of standard error
    QTest::addColumn<QByteArray>("request");  // part of the caster's request

    const QByteArray table = FakeCaster::sourceTable(
        {FakeCaster::strRecord("MOUNT0"), FakeCaster::strRecord("LONGMOUNT1", "RTCM 2.3", "NET1", true),
         FakeCaster::casRecord("caster.example", 2101), FakeCaster::netRecord("NET1", "http://reg.example/")});
    // Each column is as wide as its longest cell or its heading, plus two spaces: LONGMOUNT1 has
    // 10 characters, so MOUNT0 is followed by six spaces. The last column is not padded, and an
    // empty line parts the three kinds of record.
    const QByteArray aligned =
        "MOUNTPOINT  FORMAT    FORMAT-DETAILS   SYSTEMS  POSITION    COUNTRY  AUTHENTICATION  NMEA\n"
        "MOUNT0      RTCM 3.0  1004(1),1012(1)  GPS+GLO  50.09 8.66  DEU      B               no\n"
        "LONGMOUNT1  RTCM 2.3  1004(1),1012(1)  GPS+GLO  50.09 8.66  DEU      B               yes\n"
        "\n"
        "CASTER          PORT  IDENTIFIER  OPERATOR       NMEA  COUNTRY  POSITION\n"
        "caster.example  2101  FAKE        Fake Operator  no    DEU      50.09 8.66\n"
        "\n"
        "NETWORK  OPERATOR       AUTHENTICATION  FEE  WEB-NET              WEB-STR  WEB-REG\n"
        "NET1     Fake Operator  B               N    http://net.example/  none     http://reg.example/\n";
    // The expected request begins at the request line and runs on through the headers, so their
    // order is fixed by this row as well, not only their presence.
    QTest::newRow("NTRIP 1, account sent") << table << QByteArray() << "//u:p@%1" << false << 0 << aligned
                                           << QByteArray()
                                           << "GET / HTTP/1.0\r\nUser-Agent: NTRIP KVT 1.4\r\nAuthorization: Basic " +
                                                  QByteArray("u:p").toBase64() + "\r\n";
    QTest::newRow("account from the environment")
        << table << QByteArray() << "//${KVT_T_USER}:${KVT_T_PW}@%1" << false << 0 << QByteArray("*") << QByteArray()
        << "Authorization: Basic " + QByteArray("t-user:t-s3cret").toBase64() + "\r\n";
    // The raw form must give back the caster's table byte for byte, line ends included. The
    // argument has neither the leading slashes nor an account, and an Authorization header is sent
    // all the same.
    QTest::newRow("as received") << table << QByteArray() << "%1" << true << 0 << table << QByteArray()
                                 << QByteArray("Authorization: Basic Og==\r\n");
    // The mountpoint name holds a real escape byte, which would act on a terminal. In the table it
    // must appear as the four visible characters \x1b, and the column width counts these: the name
    // shown is 10 characters long.
    const QByteArray body = "STR;ESC\x1b[2J;x;RTCM 3.2;1077;2;GPS;N;DEU;1;2;0;0;g;none;N;N;1;\r\nENDSOURCETABLE\r\n";
    QTest::newRow("NTRIP 2, a control character shown")
        << "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body
        << QByteArray() << "//%1 RTCM_3 1 2 no ntrip2" << false << 0
        << QByteArray("MOUNTPOINT  FORMAT    FORMAT-DETAILS  SYSTEMS  POSITION  COUNTRY  AUTHENTICATION  NMEA\n"
                      "ESC\\x1b[2J  RTCM 3.2  1077            GPS      1 2       DEU      N               no\n")
        << QByteArray() << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1:");
    QTest::newRow("refused") << FakeCaster::unauthorized() << QByteArray() << "//u:bad@%1" << false << 1 << QByteArray()
                             << QByteArray(": the caster refused the credentials (HTTP/1.0 401 Unauthorized)")
                             << QByteArray("Authorization: Basic");
    QTest::newRow("a stream, not a table") << FakeCaster::icyOk("\xd3\x00") << QByteArray() << "%1" << false << 1
                                           << QByteArray() << QByteArray("answered with ICY 200 OK, not a source table")
                                           << QByteArray("GET /");
    // The reply never reaches ENDSOURCETABLE, so only the size limit can end it. At 60000 bytes a
    // chunk, 279 chunks make 16740000 bytes and the 280th passes 16777216, so with 2 ms between
    // chunks this takes about half a second, well within the time run allows.
    QTest::newRow("endless table") << QByteArray("SOURCETABLE 200 OK\r\n\r\n")
                                   << QByteArray(1000, 'S').repeated(60).replace(999, 1, "\n") << "%1" << false << 1
                                   << QByteArray() << QByteArray("a reply larger than 16777216 bytes")
                                   << QByteArray("GET /");
    // A table cut short by the connection is still printed with status 0; that it may be
    // incomplete is said on standard error only.
    QTest::newRow("ends with the connection")
        << QByteArray("SOURCETABLE 200 OK\r\n\r\n") + FakeCaster::strRecord("M1").toLatin1() + "\r\n"
        << QByteArray() << "%1" << false << 0 << QByteArray("*") << QByteArray("closed the connection before ENDSOURCETABLE")
        << QByteArray("GET /");
  }
  void sourceTable() {
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, chunk);
    QFETCH(QString, argument);
    QFETCH(bool, raw);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, request);
    FakeCaster caster;
    // A reply without ENDSOURCETABLE has no end of its own, so the caster has to close the
    // connection after it. Endless rows are left open, because there the client must be the one to
    // give up.
    const bool closes = chunk.isEmpty() && !reply.contains("ENDSOURCETABLE");
    caster.setDefaultReply(chunk.isEmpty() ? FakeReply::send(reply, closes) : FakeReply::send(reply).streamed(chunk, 2));
    QProcessEnvironment env = headless();
    // Set for every row, though only one refers to them, so the check for the password on standard
    // error can run unconditionally.
    env.insert("KVT_T_USER", "t-user");
    env.insert("KVT_T_PW", "t-s3cret");
    const Run r = run({raw ? "--sourcetable-raw" : "--sourcetable",
                       argument.arg(caster.host() + ":" + QString::number(caster.port()))},
                      env);
    QCOMPARE(r.status, status);
    if (out == "*") {
      // At least two line ends mean the heading and one record. As the output has to start with
      // the heading, nothing may be printed ahead of the table.
      QVERIFY2(r.out.startsWith("MOUNTPOINT ") && r.out.count('\n') >= 2, r.out.constData());
    } else {
      QCOMPARE(r.out, out);
    }
    // Stricter than in setAndPrintConfig: a row without an expected message requires standard
    // error to be empty.
    QVERIFY2(said.isEmpty() ? r.err.isEmpty() : r.err.contains(said), r.err.constData());
    QVERIFY(!r.err.contains("t-s3cret"));
    QVERIFY(caster.waitForRequests(1));
    QVERIFY2(caster.requests().at(0).contains(request), caster.requests().at(0).constData());
    // init removed the file, so if it exists now the child has created it. Fetching a table must
    // not leave defaults behind, unlike a first run with -nw.
    QVERIFY(!QFile::exists(QDir::homePath() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf"));  // no defaults
  }

  void sourceTableWithoutCaster_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");
    QTest::newRow("nothing listens") << "//127.0.0.1:" + QString::number(FakeCaster::freePort()) << 1
                                     << QByteArray(": Connect failed: connection refused");
    // An unset variable is an error of status 1, found before any connection is made: the message
    // is about the credentials, not about port 1.
    QTest::newRow("unset variable") << "//${KVT_T_NOSUCH}@127.0.0.1:1" << 1
                                    << QByteArray("Credentials: environment variable KVT_T_NOSUCH is not set");
    QTest::newRow("no caster URL") << "ftp://127.0.0.1/" << 2 << QByteArray("is no caster URL");
    QTest::newRow("empty") << "" << 2 << QByteArray("--sourcetable needs a caster URL");
  }
  void sourceTableWithoutCaster() {
    QFETCH(QString, argument);
    QFETCH(int, status);
    QFETCH(QByteArray, said);
    const Run r = run({"--sourcetable", argument});
    QCOMPARE(r.status, status);
    // Whatever the reason, standard output stays empty, so a script reading the table never takes
    // an error message for a record.
    QCOMPARE(r.out, QByteArray());
    QVERIFY2(r.err.contains(said), r.err.constData());
  }

  // A password from the environment reaches the caster and nothing else: not the log,
  // standard error, the status endpoint or the file. Standard error keeps the warnings.
  void secretOnlyInTheRequest() {
    FakeCaster caster;
    caster.setReply("/SECRET0", FakeReply::send(FakeCaster::icyOk()));
    const quint16 statusPort = FakeCaster::freePort();
    const QString log = QDir::homePath() + "/kvt.log";
    // init deletes the configuration only; lines from an earlier test would otherwise satisfy the
    // waits and checks below.
    QFile::remove(log);
    // Two streams on purpose: SECRET0 is served and carries the password, while DOWN0 points to a
    // port where nothing listens and so produces the warning that standard error is expected to
    // keep.
    kvtWriteConfig({"logFile=" + log, "statusPort=" + QString::number(statusPort), "proxyHost=${KVT_T_NOPROXY}",
                    "mountPoints=//t-user:${KVT_T_PW}@127.0.0.1:" + QString::number(caster.port()) +
                        "/SECRET0 RTCM_3 0 0 no, //127.0.0.1:" + QString::number(FakeCaster::freePort()) +
                        "/DOWN0 RTCM_3 0 0 no"});
    const QByteArray conf = confText();
    QProcessEnvironment env = headless();
    env.insert("KVT_T_PW", "t-s3cret");
    env.insert("KVT_T_NOPROXY", "");
    QProcess kvt;
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), {"-nw", "--log-level", "warning"});
    QVERIFY(caster.waitForRequests(1, 15000));
    QVERIFY2(caster.requests().at(0).contains("Authorization: Basic " + QByteArray("t-user:t-s3cret").toBase64()),
             caster.requests().at(0).constData());
    QByteArray status;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          QTcpSocket socket;
          socket.connectToHost("127.0.0.1", statusPort);
          if (!socket.waitForConnected(1000)) {
            return false;
          }
          socket.write("GET /status HTTP/1.0\r\n\r\n");
          // Emptied on each attempt, so that what is searched for secrets later is one answer and
          // not several run together. Reading ends when the server closes the connection or sends
          // nothing for two seconds.
          status.clear();
          while (socket.waitForReadyRead(2000)) {
            status += socket.readAll();
          }
          // Waiting until the stream is listed makes sure the later search for the password looks
          // at a page that really describes this stream, not at an early or empty one.
          return status.contains("SECRET0");
        }(),
        15000);
    // The process must not be stopped before the failed connection has been logged, or the checks
    // for DOWN0 at the end would depend on timing.
    QTRY_VERIFY_WITH_TIMEOUT(QFile(log).size() > 0 && [&] {
      QFile f(log);
      return f.open(QIODevice::ReadOnly) && f.readAll().contains("DOWN0: Connect failed");
    }(), 15000);
    kvt.terminate();
    QVERIFY(kvt.waitForFinished(15000));
    QCOMPARE(kvt.exitCode(), 0);
    const QByteArray err = kvt.readAllStandardError();
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray logged = f.readAll();
    // The Base64 form is searched for too, because it is what the request carries and can be
    // turned back into the password by anyone.
    for (const QByteArray& secret : {QByteArray("t-s3cret"), QByteArray("t-user:t-s3cret").toBase64()}) {
      QVERIFY2(!logged.contains(secret), logged.constData());
      QVERIFY2(!err.contains(secret), err.constData());
      QVERIFY2(!status.contains(secret), status.constData());
    }
    QCOMPARE(confText(), conf);
    // The log has every line, standard error the warnings only.
    QVERIFY(logged.contains("Start KVT") && logged.contains("SECRET0: Get Data in"));
    QVERIFY2(err.contains("DOWN0: Connect failed") && !err.contains("Start KVT") && !err.contains("Get Data in"),
             err.constData());
  }

  void noWindowRunNeedsNoDisplay_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("alone") << QStringList{"-nw"};
    // The option has to be found wherever it stands, here after two plain arguments.
    QTest::newRow("third argument") << QStringList{"a", "b", "-nw"};
  }
  void noWindowRunNeedsNoDisplay() {
    QFETCH(QStringList, args);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(30000));
    // Checked ahead of the exit code, which means something only for a process that ended by
    // itself and did not crash.
    QCOMPARE(kvt.exitStatus(), QProcess::NormalExit);
    // First run: nothing to run yet, and the defaults are in the store afterwards.
    QCOMPARE(kvt.exitCode(), 2);
    QCOMPARE(kvt.readAllStandardOutput(), QByteArray());
    QFile conf(QDir::homePath() + "/.config/ORVEL/ORVEL_NTRIP_Client.conf");
    QVERIFY(conf.open(QIODevice::ReadOnly));
    QVERIFY(conf.readAll().contains("casterHost=rtk2go.com"));
  }

  void withoutDisplayTheCommandLineComesFirst_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<QByteArray>("notSaid");
    QTest::newRow("unknown option") << QStringList{"--bogus"} << QByteArray("Unknown option 'bogus'")
                                    << QByteArray("display");
    QTest::newRow("unknown option after an argument")
        << QStringList{"a", "-x"} << QByteArray("Unknown option 'x'") << QByteArray("display");
    // Nothing is wrong with these arguments, and without -nw they ask for the window, so here the
    // missing display is the right complaint.
    QTest::newRow("good command line") << QStringList{"--config", "k.conf"}
                                       << QByteArray("no display for the window") << QByteArray("Unknown");
  }
  // All rows end with status 2, so only the text tells the cases apart: notSaid makes sure a
  // mistyped option is not hidden behind a complaint about the display.
  void withoutDisplayTheCommandLineComesFirst() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, said);
    QFETCH(QByteArray, notSaid);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), args);
    QVERIFY(kvt.waitForFinished(30000));
    QCOMPARE(kvt.exitCode(), 2);
    const QByteArray err = kvt.readAllStandardError();
    QVERIFY2(err.contains(said) && !err.contains(notSaid), err.constData());
  }

  void configurationMistakesAreSaidAtStart_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArrayList>("said");  // each once on standard error, and in the log
    QTest::addColumn<QByteArrayList>("notSaid");
    // Two keys differ from the real ones in capitals only and the third has two letters swapped;
    // each gets a message of its own naming the nearest known key.
    QTest::newRow("unknown keys")
        << QStringList{"statusport=1", "outfile=/tmp/x", "rnxVersoin=3"}
        << QByteArrayList{"Unknown key \"statusport\" in the configuration ignored (did you mean \"statusPort\"?)",
                          "Unknown key \"outfile\" in the configuration ignored (did you mean \"outFile\"?)",
                          "Unknown key \"rnxVersoin\" in the configuration ignored (did you mean \"rnxVersion\"?)"}
        << QByteArrayList{};
    // The rest of the file would be one value, and the run would say there is no stream.
    QTest::newRow("lone quote")
        << QStringList{"rnxPath=/tmp/\"x", "mountPoints=//127.0.0.1:9/M RTCM_3 1 2 no"}
        << QByteArrayList{"line 3, column 14 (in \"rnxPath\") opens a double quote"}
        << QByteArrayList{"mountPoints", "Start KVT"};
    // The file holds the escape sequences as text and the program turns them into real characters
    // on reading. The message must show the escape byte as visible characters and leave out the
    // line end at the end of the value; the raw byte may appear in neither output.
    QTest::newRow("control characters in natsRole")
        << QStringList{"natsRole=\"col\\x1b[0mlector\\n\""}
        << QByteArrayList{"natsRole \"col\\x1b[0mlector\" is neither collector nor merger"}
        << QByteArrayList{"\x1b"};
  }
  void configurationMistakesAreSaidAtStart() {
    QFETCH(QStringList, lines);
    QFETCH(QByteArrayList, said);
    QFETCH(QByteArrayList, notSaid);
    const QString log = QDir::homePath() + "/kvt.log";
    QFile::remove(log);
    // logFile goes in ahead of the row's lines, so the line number expected for the lone quote
    // counts it. The column counts from 1: rnxPath= takes 8 characters and /tmp/ takes 5, which
    // puts the quote at 14.
    kvtWriteConfig(QStringList{"logFile=" + log} + lines);
    QProcess kvt;
    kvt.setProcessEnvironment(headless());
    kvt.start(kvtBinaryPath(), {"-nw"});
    QVERIFY(kvt.waitForFinished(30000));
    QCOMPARE(kvt.exitCode(), 2);
    const QByteArray err = kvt.readAllStandardError();
    QFile file(log);
    const QByteArray logged = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const bool refused = QByteArray(QTest::currentDataTag()) == "lone quote";  // before any log
    for (const QByteArray& text : said) {
      // Exactly once, not at least once: a message written before the log is open must not be
      // repeated on standard error when it goes into the log.
      QVERIFY2(err.count(text) == 1, err.constData());
      QVERIFY2(refused || logged.count(text) == 1, logged.constData());
    }
    for (const QByteArray& text : notSaid) {
      QVERIFY2(!err.contains(text) && !logged.contains(text), err.constData());
    }
  }

  void unknownKeysAreSaidInTheWindowToo() {
    kvtWriteConfig({"statusport=1"});
    QProcess kvt;
    QProcessEnvironment env = headless();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    kvt.setProcessEnvironment(env);
    // waitForReadyRead watches the current read channel only, which is standard output by default;
    // without this the loop below would not wake for the message.
    kvt.setReadChannel(QProcess::StandardError);
    kvt.start(kvtBinaryPath(), QStringList());
    QVERIFY(kvt.waitForStarted());
    const QByteArray line = "Unknown key \"statusport\" in the configuration ignored (did you mean \"statusPort\"?)";
    QByteArray err;
    // The message may arrive in pieces, so they are collected until it is complete. The loop also
    // ends when the process exits or is silent for 15 seconds, and then the count below fails.
    while (!err.contains(line) && kvt.state() == QProcess::Running && kvt.waitForReadyRead(15000)) {
      err += kvt.readAllStandardError();
    }
    // The window would stay open for good, so the process is killed; waiting afterwards lets
    // QProcess see its end before it is destroyed.
    kvt.kill();
    kvt.waitForFinished();
    QVERIFY2(err.count(line) == 1, err.constData());
  }

  void capitalsSelectTheWindow() {
    // Without arguments the window opens (on the offscreen platform here) and stays.
    QProcess kvt;
    QProcessEnvironment env = headless();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    kvt.setProcessEnvironment(env);
    kvt.start(kvtBinaryPath(), QStringList());
    QVERIFY(kvt.waitForStarted());
    // Still running after 1.5 seconds counts as an open window; a run that refused to start would
    // have exited by then.
    QVERIFY(!kvt.waitForFinished(1500));
    kvt.kill();
    kvt.waitForFinished();

    // "-NW" is not "-nw": no run without a window starts, it is an unknown option.
    QProcess upper;
    // The offscreen platform is kept for this run too, so that status 2 can come only from the
    // option and not from a missing display.
    upper.setProcessEnvironment(env);
    upper.start(kvtBinaryPath(), {"-NW"});
    QVERIFY(upper.waitForFinished(15000));
    QCOMPARE(upper.exitCode(), 2);
    QVERIFY(upper.readAllStandardError().contains("Unknown option"));
  }
};

// The test program itself needs no GUI application object, since windows are opened only in the
// child processes.
QTEST_GUILESS_MAIN(tst_main)
#include "tst_main.moc"
