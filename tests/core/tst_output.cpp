#include "core/kvtapp.h"
#include "core/kvtoutput.h"
#include "support/testdata.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray content(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Files of this process may grow to limit bytes at most while it lives: a write beyond it
// fails with EFBIG after writing what fits, as on a full disk.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
  }
  bool ok = false;

private:
  rlimit saved {};
  void (*previousHandler)(int) = nullptr;
};

// Standard error of this process goes into a pipe while it lives (a pipe, so that a file
// size limit does not apply to it; the tests write far less than the pipe holds).
class StderrCapture {
public:
  StderrCapture() {
    std::fflush(stderr);
    saved = ::dup(STDERR_FILENO);
    if (::pipe(fds) == 0) {
      ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
      ::dup2(fds[1], STDERR_FILENO);
      ::close(fds[1]);
    }
  }
  ~StderrCapture() { text(); }
  QByteArray text() {
    if (saved >= 0) {
      std::fflush(stderr);
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
      saved = -1;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0) {
        captured.append(buffer, n);
      }
      ::close(fds[0]);
    }
    return captured;
  }

private:
  int fds[2] = {-1, -1};
  int saved = -1;
  QByteArray captured;
};

}  // namespace

// What every output writes through: numbers in the C locale, files that receive whole units.
class tst_output : public QObject {
  Q_OBJECT

  QTemporaryDir dir;
  QList<QByteArray> reports;

  kvtOutputFile::Sink sink() {
    return [this](const QByteArray& msg) { reports.append(msg); };
  }

private slots:
  void init() {
    QVERIFY(dir.isValid());
    reports.clear();
  }

  // The tests run under a locale with a decimal comma (tests/with-temp-home); without it
  // nothing would show a number written in the user's locale.
  void runnerLocaleHasDecimalComma() {
    char text[16];
    std::snprintf(text, sizeof(text), "%.1f", 0.5);
    if (QByteArray(text) != "0,5") {
      if (qgetenv("CI") == "true") {
        QFAIL("the tests' locale de_DE.UTF-8 is missing (scripts/deps.sh generates it)");
      }
      QSKIP("locale de_DE.UTF-8 is missing: numbers are not checked against a decimal comma");
    }
  }

  void formatsInTheCLocale_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("seconds of week") << 86857.0 << QByteArray(" 86857.0000000");
    QTest::newRow("negative") << -0.5 << QByteArray("    -0.5000000");
    QTest::newRow("wider than the field") << 123456789.25 << QByteArray("123456789.2500000");
  }
  void formatsInTheCLocale() {
    QFETCH(double, value);
    QFETCH(QByteArray, expected);
    char text[64];
    const int n = kvtFormatC(text, sizeof(text), "%14.7f", value);
    QCOMPARE(QByteArray(text, n), expected);
    QByteArray appended("x");
    kvtAppendC(appended, "%14.7f", value);
    QCOMPARE(appended, "x" + expected);
    // The thread's own locale is back afterwards.
    char own[16];
    std::snprintf(own, sizeof(own), "%.1f", 0.5);
    QCOMPARE(QByteArray(own), QByteArray(std::localeconv()->decimal_point) == "," ? "0,5" : "0.5");
  }

  // The fast fixed-point path prints what printf prints, for the values of observation files
  // and for the edge cases (ties, signs, magnitudes beyond the fast path, non-finite values).
  void fixedMatchesPrintf() {
    QList<double> values{0.0, -0.0, 0.5, -0.5, 0.0625, 0.0005, 0.0015, 0.0025, -0.0004, 1e-320,
                         2.5, 3.5, 1234.5, 0.1, 0.7, 21000000.1234, -110356789.1239,
                         123456789012.5, 9.0e12, 4503599627370495.5, 9.1e15, 1e20, -1e300,
                         9.0, 10.0, -10.0, 99.0, 100.0, 1000.0, 10000.0, 9999.9999, 0.01, 0.1,
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN(), 345600.0, 604799.9999999};
    std::mt19937_64 random(12);
    for (int i = 0; i < 200000; ++i) {
      // Values of every order of magnitude that observations take, and exact halves.
      const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-4, 12)(random));
      double v = std::uniform_real_distribution<double>(-1, 1)(random) * magnitude;
      if (i % 10 == 0) {
        v = std::round(v * 2000.0) / 2000.0;  // ties at three decimals
      }
      values << v;
    }
    const QList<QPair<int, int>> formats{{14, 3}, {14, 7}, {16, 3}, {0, 0}, {1, 9}, {3, 1}, {40, 3}};
    for (const auto& [width, precision] : formats) {
      for (const double v : values) {
        char expected[512];
        const int n = kvtFormatC(expected, sizeof(expected), "%*.*f", width, precision, v);
        QByteArray got("x");
        kvtAppendFixed(got, v, width, precision);
        if (got != "x" + QByteArray(expected, n)) {
          QFAIL(qPrintable(QStringLiteral("%1 as %2.%3: %4 instead of %5")
                               .arg(v, 0, 'g', 17).arg(width).arg(precision)
                               .arg(QString::fromLatin1(got.mid(1)), QString::fromLatin1(expected))));
        }
      }
    }
    for (const int v : {0, 5, -5, 42, 123, -123, 2147483647, std::numeric_limits<int>::min()}) {
      for (const auto& [width, zero] : QList<QPair<int, bool>>{{0, false}, {2, true}, {4, false}, {6, true}, {40, false}, {40, true}}) {
        char expected[64];
        const int n = std::snprintf(expected, sizeof(expected), zero ? "%0*d" : "%*d", width, v);
        QByteArray got;
        kvtAppendInt(got, v, width, zero);
        QCOMPARE(got, QByteArray(expected, n));
      }
    }
  }

  // The character-buffer forms at the borders of their digit and rounding steps: each row
  // is printed as printf prints it in the C locale, and the values that observation files
  // hold (zero and the rows marked fast) never fall back to the general formatter.
  void putMatchesPrintf_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("precision");
    QTest::addColumn<bool>("fast");
    QTest::newRow("zero") << 0.0 << 14 << 3 << true;
    QTest::newRow("negative zero") << -0.0 << 14 << 3 << true;
    QTest::newRow("zero, no decimals") << 0.0 << 0 << 0 << true;
    QTest::newRow("negative zero, nine decimals") << -0.0 << 1 << 9 << true;
    QTest::newRow("rounds to negative zero") << -0.0004 << 14 << 3 << true;
    QTest::newRow("carry into the integral part") << 0.99951 << 14 << 3 << true;
    QTest::newRow("carry into a new digit") << 99.99951 << 14 << 3 << true;
    QTest::newRow("below one, odd decimals") << 0.125 << 0 << 1 << false;
    QTest::newRow("one digit, no decimals") << 7.0 << 0 << 0 << true;
    QTest::newRow("pair with a leading zero") << 105.0 << 6 << 0 << true;
    QTest::newRow("ten") << 10.0 << 0 << 0 << true;
    QTest::newRow("thousand") << 1000.0 << 14 << 3 << true;
    QTest::newRow("pseudorange") << 21432517.253 << 14 << 3 << true;
    QTest::newRow("phase") << -110356789.1239 << 14 << 3 << true;
    QTest::newRow("seconds of week") << 518399.9999999 << 14 << 7 << true;
    QTest::newRow("wider than the field") << 123456789012.5 << 14 << 3 << true;
    QTest::newRow("odd decimals") << 3.14159 << 0 << 5 << true;
    QTest::newRow("nine decimals") << 0.123456789 << 1 << 9 << true;
    QTest::newRow("a thousand billion") << 999999999999.999 << 0 << 3 << true;
    QTest::newRow("beyond the fast magnitude") << 9.1e12 << 0 << 3 << false;
    QTest::newRow("tie") << 2.5 << 0 << 0 << false;
    QTest::newRow("smallest magnitude") << 1e-320 << 14 << 3 << true;
    QTest::newRow("widest fast field") << -1.5 << kvtPutMaxWidth << 3 << true;
    QTest::newRow("wider than the fast fields") << -1.5 << kvtPutMaxWidth + 1 << 3 << false;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << 14 << 3 << false;
  }
  void putMatchesPrintf() {
    QFETCH(double, value);
    QFETCH(int, width);
    QFETCH(int, precision);
    QFETCH(bool, fast);
    char expected[512];
    const int n = kvtFormatC(expected, sizeof(expected), "%*.*f", width, precision, value);
    char text[kvtPutMaxChars + 8];
    std::memset(text, '#', sizeof(text));
    const char* end = kvtPutFixed(text, value, width, precision);
    if (fast) {
      QVERIFY(end != nullptr);
    }
    if (end != nullptr) {
      QCOMPARE(QByteArray(text, end - text), QByteArray(expected, n));
    }
    // Nothing written beyond the room the caller gives.
    QCOMPARE(QByteArray(text + kvtPutMaxChars, 8), QByteArray(8, '#'));
    QByteArray appended("x");
    kvtAppendFixed(appended, value, width, precision);
    QCOMPARE(appended, "x" + QByteArray(expected, n));
  }

  void putIntMatchesPrintf_data() {
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("zeroPad");
    QTest::newRow("zero") << 0 << 0 << false;
    QTest::newRow("zero, padded") << 0 << 2 << true;
    QTest::newRow("one digit, zero padded") << 7 << 2 << true;
    QTest::newRow("two digits") << 10 << 0 << false;
    QTest::newRow("pair with a leading zero") << 105 << 4 << false;
    QTest::newRow("hundred") << 100 << 0 << false;
    QTest::newRow("negative, zero padded") << -5 << 5 << true;
    QTest::newRow("negative, space padded") << -42 << 6 << false;
    QTest::newRow("week") << 2345 << 4 << false;
    QTest::newRow("wider than the field") << 123456 << 4 << false;
    QTest::newRow("largest") << std::numeric_limits<int>::max() << 0 << false;
    QTest::newRow("most negative") << std::numeric_limits<int>::min() << 12 << true;
    QTest::newRow("widest field") << -3 << kvtPutMaxWidth << false;
  }
  void putIntMatchesPrintf() {
    QFETCH(int, value);
    QFETCH(int, width);
    QFETCH(bool, zeroPad);
    char expected[64];
    const int n = kvtFormatC(expected, sizeof(expected), zeroPad ? "%0*d" : "%*d", width, value);
    char text[kvtPutMaxChars + 8];
    std::memset(text, '#', sizeof(text));
    const char* end = kvtPutInt(text, value, width, zeroPad);
    QCOMPARE(QByteArray(text, end - text), QByteArray(expected, n));
    QCOMPARE(QByteArray(text + kvtPutMaxChars, 8), QByteArray(8, '#'));
  }

  void appendsTextLongerThanAnyLine() {
    QByteArray out;
    kvtAppendC(out, "%.3f|%.3f", 1e300, -1e300);
    // 301 digits before the point each, nothing cut.
    QCOMPARE(out.size(), (301 + 4) + 1 + (1 + 301 + 4));
    QVERIFY(out.startsWith("1000000000"));
    QVERIFY(out.contains(".000|-1000000000"));
    QVERIFY(out.endsWith(".000"));
    QVERIFY(!out.contains(','));
  }

  void writesWholeUnitsAndAppends() {
    const QString path = dir.filePath(QStringLiteral("units.txt"));
    {
      kvtOutputFile file("Test file", "epochs", sink());
      QVERIFY(file.open(path, false));
      QVERIFY(file.write("A\nrecord\nC\n"));
      QCOMPARE(file.size(), 11);
    }
    QCOMPARE(content(path), QByteArray("A\nrecord\nC\n"));
    {
      kvtOutputFile file("Test file", "epochs", sink());
      QVERIFY(file.open(path, true));
      QCOMPARE(file.size(), 11);
      QVERIFY(file.write("A\nnext\nC\n"));
    }
    QCOMPARE(content(path), QByteArray("A\nrecord\nC\nA\nnext\nC\n"));
    {
      kvtOutputFile file("Test file", "epochs", sink());
      QVERIFY(file.open(path, false));  // not appending: emptied
    }
    QCOMPARE(content(path), QByteArray());
    QVERIFY(reports.isEmpty());
  }

  // A unit that only partly fits is cut off again; the next ones are tried, and the first
  // that fits says how many were lost.
  void failedWriteLeavesWholeUnits() {
    const QString path = dir.filePath(QStringLiteral("full.txt"));
    kvtOutputFile file("Test file", "epochs", sink());
    QVERIFY(file.open(path, false));
    QVERIFY(file.write("A\n1\nC\n"));
    {
      FileSizeLimit limit(10);
      QVERIFY(limit.ok);
      QVERIFY(!file.write("A\n22222\nC\n"));  // 4 of its 10 bytes would fit
      QCOMPARE(content(path), QByteArray("A\n1\nC\n"));
      QVERIFY(!file.write("A\n333333\nC\n"));
      QVERIFY(file.failing());
      QCOMPARE(file.unitsLost(), 2);
    }
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0), "Test file " + QFile::encodeName(path) + ": write failed (" +
                                kvtErrorText(EFBIG) + "), epochs are dropped until writing works again");
    QVERIFY(file.write("A\n4\nC\n"));
    QCOMPARE(content(path), QByteArray("A\n1\nC\nA\n4\nC\n"));
    QCOMPARE(reports.size(), 2);
    QCOMPARE(reports.at(1), "Test file " + QFile::encodeName(path) + ": writing resumed, 2 epochs lost");
    QVERIFY(!file.failing());
    QVERIFY(file.write("A\n5\nC\n"));
    QCOMPARE(reports.size(), 2);
  }

  // A locked file has one writer: a second one is refused, whether it would append or empty
  // the file, and the file stays as the first one wrote it; after the first has closed it,
  // it can be taken. Cutting back keeps only whole units.
  void exclusiveFileHasOneWriter_data() {
    QTest::addColumn<bool>("append");
    QTest::newRow("appending") << true;
    QTest::newRow("emptying") << false;
  }
  void exclusiveFileHasOneWriter() {
    QFETCH(bool, append);
    const QString path = dir.filePath(QStringLiteral("locked.txt"));
    QFile::remove(path);
    kvtOutputFile first("Test file", "epochs", sink());
    first.setExclusive(true);
    QVERIFY(first.open(path, false));
    QVERIFY(first.write("A\n1\nC\n"));
    kvtOutputFile second("Test file", "epochs", sink());
    second.setExclusive(true);
    QVERIFY(!second.open(path, append));
    QCOMPARE(second.errorText(), QByteArray(kvtOutputFile::lockedText));
    QCOMPARE(reports, QList<QByteArray>{"Test file " + QFile::encodeName(path) +
                                        ": cannot open (another process writes to it)"});
    QVERIFY(!second.write("A\n2\nC\n"));
    QVERIFY(first.write("A\n3\nC\nA\n4"));
    QCOMPARE(content(path), QByteArray("A\n1\nC\nA\n3\nC\nA\n4"));
    QVERIFY(first.cutTo(12));
    QVERIFY(!first.cutTo(13));  // never beyond what was written
    QCOMPARE(content(path), QByteArray("A\n1\nC\nA\n3\nC\n"));
    first.close();
    QVERIFY(second.open(path, append));
    QCOMPARE(content(path), append ? QByteArray("A\n1\nC\nA\n3\nC\n") : QByteArray());
  }

  void openFailureIsReported() {
    const QString path = dir.filePath(QStringLiteral("missing/out.txt"));
    kvtOutputFile file("Test file", "epochs", sink());
    QVERIFY(!file.open(path, true));
    QVERIFY(!file.isOpen());
    QCOMPARE(file.errorText(), kvtErrorText(ENOENT));
    QCOMPARE(reports, QList<QByteArray>{"Test file " + QFile::encodeName(path) + ": cannot open (" +
                                        kvtErrorText(ENOENT) + "), epochs are dropped until writing works again"});
    QVERIFY(!file.write("A\nC\n"));
    QVERIFY(!file.open(path, true));  // still failing: not reported again
    QCOMPARE(reports.size(), 1);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY(file.open(path, true));
    QVERIFY(file.write("A\nx\nC\n"));
    QCOMPARE(reports.last(), "Test file " + QFile::encodeName(path) + ": writing resumed, 1 epochs lost");
  }

  // A log line the log file cannot take goes to standard error; the log keeps whole lines.
  void logFailureGoesToStderr() {
    const QString logPath = dir.filePath(QStringLiteral("kvt.log"));
    kvtWriteConfig({QStringLiteral("logFile=") + logPath});
    int argc = 1;
    char name[] = "tst_output";
    char* argv[] = {name, nullptr};
    kvtApp app(argc, argv, false);
    app.slotMessage("first line");
    const qint64 size = QFileInfo(logPath).size();
    QCOMPARE(size, 18 + 11);
    StderrCapture err;
    {
      FileSizeLimit limit(rlim_t(size + 10));
      QVERIFY(limit.ok);
      app.slotMessage("second line, longer than what fits");
      app.slotMessage("third line");
    }
    app.slotMessage("fourth line");
    const QByteArray errText = err.text();
    const QByteArray log = content(logPath);
    QCOMPARE(log.size(), (18 + 11) + (18 + 12));
    QVERIFY(log.mid(18).startsWith("first line\n"));
    QVERIFY(log.endsWith(" fourth line\n"));
    QVERIFY2(errText.contains(" second line, longer than what fits\n"), errText.constData());
    QVERIFY(errText.contains(" third line\n"));
    QVERIFY(errText.contains(" Log file " + QFile::encodeName(logPath) + ": write failed (" +
                             kvtErrorText(EFBIG) + "), lines are dropped until writing works again\n"));
    QVERIFY(errText.contains(" Log file " + QFile::encodeName(logPath) + ": writing resumed, 2 lines lost\n"));
    QVERIFY(!errText.contains("fourth line"));
  }

  void directoryIsCreatedOrReportedOnce() {
    // Created with its parents, mode 0755 under the usual umask.
    const QString created = dir.filePath(QStringLiteral("a/b/rinex"));
    QVERIFY(kvtEnsureDirectory(created, "Test directory"));
    QVERIFY(QFileInfo(created).isDir());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const QFile::Permissions all = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                   QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                   QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                   QFileDevice::ExeOther;
    if (mask == 022) {
      QCOMPARE(QFileInfo(created).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                    QFileDevice::ExeUser),
               all);
    }

    // Below a plain file nothing can be created: said once, however often it is asked.
    const QString plain = dir.filePath(QStringLiteral("plain"));
    QVERIFY(QFile(plain).open(QIODevice::WriteOnly));
    const QString impossible = plain + QStringLiteral("/rinex");
    StderrCapture err;
    QVERIFY(!kvtEnsureDirectory(impossible, "Test directory"));
    QVERIFY(!kvtEnsureDirectory(impossible, "Test directory"));
    QCOMPARE(err.text(), "Test directory " + QFile::encodeName(impossible) + ": cannot be created (" +
                             kvtErrorText(ENOTDIR) + ")\n");
    QVERIFY(!QFileInfo::exists(impossible));
  }
};

QTEST_GUILESS_MAIN(tst_output)
#include "tst_output.moc"
