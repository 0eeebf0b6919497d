/*
 * Checks how the program's configuration store is created, protected, read, overridden and
 * written, and how the secrets in it are resolved and masked. The tests share one store, at the
 * path kvtSettings::fileName() gives: a test fills it through kvtWriteConfig,
 * kvtWriteFirstRunDefaults or a settings object, then compares what kvtSettings or kvtSecret says
 * with the expected value or with the raw bytes and mode on disk. Since that path, the umask, the
 * environment and the overrides belong to the whole process, each test starts from a removed
 * store, and the tests that change the umask or set overrides undo that through scope guards.
 */
#include "core/kvtapp.h"
#include "core/kvtclock.h"
#include "core/kvtsecret.h"
#include "core/kvtsettings.h"
#include "chain/kvtstartup.h"
#include "support/testdata.h"
#ifdef KVT_HAVE_NATS
#include "nats/kvtnats.h"
#endif

#include <QtTest>
#include <sys/stat.h>

namespace {
// Gives the permission bits of a path, with the file type masked off so that the result compares
// directly with 0600 or 0700. A path that cannot be examined gives -1, which equals no mode, so a
// missing file fails the comparison.
int modeOf(const QString& path) {
  struct stat st;
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
    return -1;
  }
  return st.st_mode & 07777;
}
// Reads the raw bytes, past any cache or override in kvtSettings. A file that cannot be opened
// reads as empty, so a contains() check on it fails.
QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

// Qt Test runs the private slots as tests and calls a test once per row of the slot of the same
// name ending in _data. A failing QCOMPARE or QVERIFY returns from the function at once, so
// cleanup that must happen anyway sits in a scope guard and not at the end of the body.
class tst_config : public QObject {
  Q_OBJECT

private slots:
  // Qt Test calls this before each test and again before each data row, so no row sees the store
  // of the one before. It removes the file only; the directory stays. The store lies under the
  // home directory the process runs with, so a run deletes the configuration found there.
  void init() {
    QFile::remove(kvtSettings::fileName());
    kvtClock::reset();
  }

  void storeLivesInHomeConfig() {
    QCOMPARE(kvtSettings::fileName(),
             QDir::homePath() + QStringLiteral("/.config/ORVEL/ORVEL_NTRIP_Client.conf"));
  }

  // The defaults go into an empty store and are read back through a new settings object. The key
  // list is compared as a whole, so a default added or dropped must be changed here too, in sorted
  // place.
  void firstRunWritesFiveDefaults() {
    kvtWriteFirstRunDefaults();
    kvtSettings settings;
    QStringList keys = settings.allKeys();
    keys.sort();
    QCOMPARE(keys, (QStringList{"casterHost", "casterPort", "rnxIntr", "rnxSkel", "waitTime"}));
    QCOMPARE(settings.value("casterHost").toString(), QStringLiteral("rtk2go.com"));
    QCOMPARE(settings.value("casterPort").toInt(), 80);
    QCOMPARE(settings.value("rnxIntr").toString(), QStringLiteral("15 min"));
    QCOMPARE(settings.value("rnxSkel").toString(), QStringLiteral("SKL"));
    QCOMPARE(settings.value("waitTime").toInt(), 2);
  }

  // Defaults depend on the store as a whole and are not filled in key by key: a single unrelated
  // key, here logFile, is enough to keep all of them out.
  void storeWithOneKeyGetsNoDefaults() {
    kvtWriteConfig({"logFile=/tmp/x.log"});
    kvtWriteFirstRunDefaults();
    kvtSettings settings;
    QCOMPARE(settings.allKeys(), QStringList{"logFile"});
    QVERIFY(!settings.contains("casterPort"));
    QVERIFY(!settings.contains("waitTime"));
  }

  void storeIsPrivateToItsOwner_data() {
    QTest::addColumn<int>("mask");
    QTest::addColumn<bool>("whileOpen");  // checked right after the first sync
    // A umask of 0 takes no permission away, so a file created with the common 0666 would stay
    // readable and writable by everyone. With 022 it would end as 0644. Neither may show in the
    // result.
    QTest::newRow("umask 000, store closed") << 0 << false;
    // The file may be written long before the settings object goes (an explicit sync, the
    // event loop's): it must never exist with the password and a wider mode.
    QTest::newRow("umask 022, right after the first sync") << 022 << true;
  }
  void storeIsPrivateToItsOwner() {
    // A lax umask must not matter: the store holds passwords.
    QFETCH(int, mask);
    QFETCH(bool, whileOpen);
    // The umask belongs to the process, so the guard on the next line puts the old one back even
    // when a check below returns early.
    const mode_t old = ::umask(static_cast<mode_t>(mask));
    auto restore = qScopeGuard([old] { ::umask(old); });
    // Removes the directories too, as far as they are empty, so that the store has to create them
    // under the lax umask. Otherwise the 0700 checks could pass on a directory left by an earlier
    // test.
    QDir(QDir::homePath()).rmpath(QStringLiteral(".config/ORVEL"));
    // The two rows take different ways: here the store already exists with its defaults when the
    // password is added, while in the other row the password's own write creates it.
    if (!whileOpen) {
      kvtWriteFirstRunDefaults();
    }
    {
      kvtSettings settings;
      settings.setValue("casterPassword", "secret");
      if (whileOpen) {
        settings.sync();
        // The password is looked for first, so the mode is known to be that of a file that already
        // holds it. The settings object is still alive at this point.
        QVERIFY(readFile(kvtSettings::fileName()).contains("casterPassword=secret"));
        QCOMPARE(modeOf(kvtSettings::fileName()), 0600);
        QCOMPARE(modeOf(QFileInfo(kvtSettings::fileName()).absolutePath()), 0700);
      }
    }
    // Reached after the settings object has gone and written what was pending, so this covers the
    // final write in both rows.
    QCOMPARE(modeOf(kvtSettings::fileName()), 0600);
    QCOMPARE(modeOf(QFileInfo(kvtSettings::fileName()).absolutePath()), 0700);
    QVERIFY(readFile(kvtSettings::fileName()).contains("casterPassword=secret"));
  }

  void existingLaxStoreIsTightenedOnWrite() {
    kvtWriteConfig({"logFile=/tmp/x.log"});
    ::chmod(QFile::encodeName(kvtSettings::fileName()).constData(), 0644);
    {
      // The file is 0644 by now. Writing an unrelated, harmless key must still bring it to 0600,
      // since the mode belongs to the file and not to the value written.
      kvtSettings settings;
      settings.setValue("proxyHost", "p");
    }
    QCOMPARE(modeOf(kvtSettings::fileName()), 0600);
  }

  void integersReadFromText_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("value");
    QTest::newRow("integer") << "waitTime=5" << 5;
    // A failed toInt() gives 0, not an error, so a plain read cannot tell "abc" from a written 0.
    QTest::newRow("text") << "waitTime=abc" << 0;
  }
  void integersReadFromText() {
    QFETCH(QString, line);
    QFETCH(int, value);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.value("waitTime").toInt(), value);
  }

  void numbersWithinBounds_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("value");
    QTest::newRow("within") << "waitTime=30" << 30;
    // The key is missing, so the default passed to boundedInt, 2, comes back.
    QTest::newRow("absent") << "other=1" << 2;
    QTest::newRow("above: the upper bound") << "waitTime=1000000000" << 600;
    // Twenty digits exceed even 64 bits, so the conversion fails and gives 0. The value does not
    // count as "above" and does not become 600; waitSeconds() treats the same text differently.
    QTest::newRow("beyond any integer") << "waitTime=99999999999999999999" << 0;
    QTest::newRow("below: the lower bound") << "waitTime=-7" << 0;
    QTest::newRow("text reads as 0") << "waitTime=abc" << 0;
  }
  void numbersWithinBounds() {
    QFETCH(QString, line);
    QFETCH(int, value);
    kvtWriteConfig({line});
    kvtSettings settings;
    // The arguments after the key are the default, the lower and the upper bound: 1000000000 is
    // held to 600 and -7 to 0.
    QCOMPARE(settings.boundedInt("waitTime", 2, 0, 600), value);
  }

  // waitSeconds() keeps to 1..600. Unlike boundedInt above, it follows the sign of a number too
  // large to convert: twenty nines give 600, and a long negative number gives 1.
  void waitTimeAsEpochsAreHeld_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("seconds");
    QTest::newRow("within") << "waitTime=5" << 5;
    // An absent key means 1 here, not the 2 that the first run writes into a new store.
    QTest::newRow("absent") << "other=1" << 1;
    QTest::newRow("0 means 1") << "waitTime=0" << 1;
    QTest::newRow("negative means 1") << "waitTime=-7" << 1;
    // This number fits 64 bits but not an int; the next row fits neither. Both must end at the
    // lower bound and not wrap round to something positive.
    QTest::newRow("below the int range means 1") << "waitTime=-99999999999" << 1;
    QTest::newRow("below any integer means 1") << "waitTime=-99999999999999999999999" << 1;
    QTest::newRow("above: the upper bound") << "waitTime=1000000000" << 600;
    QTest::newRow("above any integer: the upper bound") << "waitTime=99999999999999999999" << 600;
    QTest::newRow("text reads as 0, so 1") << "waitTime=abc" << 1;
  }
  void waitTimeAsEpochsAreHeld() {
    QFETCH(QString, line);
    QFETCH(int, seconds);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.waitSeconds(), seconds);
  }

  // "epochRelease": only "wait" (any case, blanks around) keeps to the wait alone.
  void epochReleaseRule_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("atCompletion");
    QTest::newRow("absent") << "other=1" << true;
    QTest::newRow("complete") << "epochRelease=complete" << true;
    QTest::newRow("wait") << "epochRelease=wait" << false;
    // The quotes keep the blanks in the value, since the store would trim them from an unquoted
    // one. So the row tests the trimming done by releaseAtCompletion() itself.
    QTest::newRow("Wait with blanks") << "epochRelease=\" Wait \"" << false;
    // Begins with "wait" but is another word: the whole value is compared, not its start.
    QTest::newRow("anything else") << "epochRelease=waiting" << true;
  }
  void epochReleaseRule() {
    QFETCH(QString, line);
    QFETCH(bool, atCompletion);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.releaseAtCompletion(), atCompletion);
  }

  // Line and column count from 1, and 0 for both with an empty key means that no quote is left
  // open. In the first row with a quote, "rnxPath=" takes columns 1 to 8 and "/tmp/" 9 to 13, so
  // the quote stands in column 14.
  void unclosedQuoteIsFound_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("line");
    QTest::addColumn<int>("column");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("none") << QByteArray("[General]\nrnxPath=/data\n") << 0 << 0 << QByteArray();
    QTest::newRow("lone in a value") << QByteArray("[General]\nlogFile=/tmp/k.log\nrnxPath=/tmp/\"x\n")
                                     << 3 << 14 << QByteArray("rnxPath");
    // The blank before the key counts towards the column, which makes it 13, but the reported key
    // has no blanks around it.
    QTest::newRow("lone, CR LF lines") << QByteArray("[General]\r\n outFile = a\"b\r\n") << 2 << 13
                                       << QByteArray("outFile");
    QTest::newRow("quoted value") << QByteArray("[General]\nrnxPath=\"/a, b\"\n") << 0 << 0 << QByteArray();
    // The file holds a backslash before the quote, which makes it an ordinary character that opens
    // nothing.
    QTest::newRow("escaped quote") << QByteArray("[General]\nrnxPath=a\\\"b\n") << 0 << 0 << QByteArray();
    // Quotes pair up from the left: columns 9 and 11, then 13 and 15, so the one left over is in
    // column 17.
    QTest::newRow("third of three") << QByteArray("[General]\nrnxPath=\"a\" \"b\" \"c\n") << 2 << 17
                                    << QByteArray("rnxPath");
    // The store reads on to the next quote, taking the keys between into the value.
    QTest::newRow("closed only on a later line")
        << QByteArray("[General]\nrnxPath=\"a\nlogFile=/l\nb\"\n") << 2 << 9 << QByteArray("rnxPath");
    // A backslash at the line end carries the value on to the next line, so the quote there closes
    // it properly. Without the backslash, as in the row above, the quote counts as open.
    QTest::newRow("continued line closes it") << QByteArray("[General]\nrnxPath=\"a\\\nb\"\n") << 0 << 0
                                              << QByteArray();
    QTest::newRow("comment line") << QByteArray("; it's \"quoted\n[General]\n") << 0 << 0 << QByteArray();
    // The ";" ends the value, so the quote behind it belongs to the comment and opens nothing.
    QTest::newRow("comment behind a value") << QByteArray("[General]\nrnxPath=/a ; \"b\n") << 0 << 0
                                            << QByteArray();
    // Only ";" begins a comment: the store reads a line of "#" as a key.
    QTest::newRow("hash line is no comment") << QByteArray("[General]\n# say \"hi\n") << 2 << 7
                                             << QByteArray("# say \"hi");
    // The text stops right after the quote, with no line end, so the scan must also report a quote
    // still open when the input runs out.
    QTest::newRow("at the end of the file") << QByteArray("[General]\nrnxPath=\"") << 2 << 9
                                            << QByteArray("rnxPath");
  }
  // Each text is judged twice: by findUnclosedQuote on the bytes, then by QSettings reading the
  // same bytes from disk. This ties the scanner's rules to what the real parser does with a quote.
  void unclosedQuoteIsFound() {
    QFETCH(QByteArray, text);
    QFETCH(int, line);
    QFETCH(int, column);
    QFETCH(QByteArray, key);
    const kvtSettings::UnclosedQuote quote = kvtSettings::findUnclosedQuote(text);
    QCOMPARE(quote.line, line);
    QCOMPARE(quote.column, column);
    QCOMPARE(quote.key, key);

    // The store's own reader agrees: a key after the text is lost when a quote is left
    // open (one closed on a later line takes the keys between).
    const bool closedLater = QByteArray(QTest::currentDataTag()).contains("later");
    QFile file(kvtSettings::fileName());
    QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The leading line end finishes a text that has none, and the repeated section header puts
    // "after" into [General] whatever came before. An open quote swallows all of this, so the key
    // disappears.
    file.write(text + "\n[General]\nafter=1\n");
    file.close();
    // A plain QSettings, so that the comparison does not rest on anything kvtSettings adds.
    QSettings reader(kvtSettings::fileName(), QSettings::IniFormat);
    // The key survives when nothing is open, or when a later line closed the quote. That case is
    // recognised by the word "later" in the row's name, so renaming the row changes what is
    // expected here.
    QCOMPARE(reader.contains("after"), line == 0 || closedLater);
    if (closedLater) {
      QVERIFY(!reader.contains("logFile"));
    }
    QCOMPARE(kvtSettings::unclosedQuoteMessage().isEmpty(), line == 0);
  }

  void unclosedQuoteMessageSaysWhere() {
    kvtWriteConfig({"logFile=/tmp/k.log", "rnxPath=/tmp/\"x", "mountPoints=//h:1/M RTCM_3 1 2 no"});
    const QString msg = kvtSettings::unclosedQuoteMessage();
    QVERIFY2(msg.startsWith("configuration file " + kvtSettings::fileName() +
                            ": line 3, column 14 (in \"rnxPath\") opens a double quote"),
             qPrintable(msg));
  }

  void shippedExampleIsReadWhole() {
    // The service's example configuration: no quote left open, no key the program ignores.
    QFile example(QStringLiteral(KVT_SOURCE_DIR "/packaging/kvt.conf"));
    QVERIFY(example.open(QIODevice::ReadOnly));
    const QByteArray text = example.readAll();
    // The raw text is scanned before it is copied into the store, where the remaining checks read
    // it as the program would.
    QCOMPARE(kvtSettings::findUnclosedQuote(text).line, 0);
    QFile store(kvtSettings::fileName());
    QVERIFY(QDir().mkpath(QFileInfo(store).absolutePath()));
    QVERIFY(store.open(QIODevice::WriteOnly | QIODevice::Truncate));
    store.write(text);
    store.close();
    QCOMPARE(kvtSettings::unknownKeyMessages(), QStringList());
    // Guards against an empty success: a store that was not read at all would have no unknown keys
    // either.
    QVERIFY(kvtSettings().contains("mountPoints"));
  }

  void unknownKeysAreNamed_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("known keys only") << QStringList{"statusPort=8080", "natsConsumerReplicas=1"}
                                     << QStringList();
    // The messages come sorted by key, not in the order of the lines. "colour" resembles no known
    // key and gets no suggestion, while "waitTime" is known and gives no message.
    QTest::newRow("case, a swap, a stranger")
        << QStringList{"statusport=1", "outfile=/tmp/x", "rnxVersoin=3", "colour=red", "waitTime=2"}
        << QStringList{"Unknown key \"colour\" in the configuration ignored",
                       "Unknown key \"outfile\" in the configuration ignored (did you mean \"outFile\"?)",
                       "Unknown key \"rnxVersoin\" in the configuration ignored (did you mean \"rnxVersion\"?)",
                       "Unknown key \"statusport\" in the configuration ignored (did you mean \"statusPort\"?)"};
    // A short key is taken as meant for another one slip away only.
    QTest::newRow("short keys") << QStringList{"fnot=1", "fonts=1"}
                                << QStringList{"Unknown key \"fnot\" in the configuration ignored (did you mean \"font\"?)",
                                               "Unknown key \"fonts\" in the configuration ignored (did you mean \"font\"?)"};
    // A key outside [General] is named with its section and counts as unknown even though
    // "rnxPath" alone is known. No suggestion is made for it.
    QTest::newRow("other section") << QStringList{"[Window]", "rnxPath=/x"}
                                   << QStringList{"Unknown key \"Window/rnxPath\" in the configuration ignored"};
  }
  void unknownKeysAreNamed() {
    QFETCH(QStringList, lines);
    QFETCH(QStringList, messages);
    kvtWriteConfig(lines);
    QCOMPARE(kvtSettings::unknownKeyMessages(), messages);
  }

  void knownKeysAreTheReadmeKeys() {
    // Every key the README documents is one the program knows, and the other way round.
    QFile readme(QStringLiteral(KVT_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    // Matches a table row whose first cell is a key in backquotes. MultilineOption lets "^" match
    // at each line start, not just at the start of the text. The pattern takes letters only, so a
    // key with a digit or a dash would not be found in the README.
    static const QRegularExpression row(QStringLiteral("^\\| `([A-Za-z]+)` \\|"),
                                        QRegularExpression::MultilineOption);
    QStringList documented;
    for (auto it = row.globalMatch(QString::fromUtf8(readme.readAll())); it.hasNext();) {
      documented << it.next().captured(1);
    }
    // A key may stand in several README tables, so repeats are dropped here. The program's own
    // list is only sorted: a key entered there twice fails the comparison.
    documented.sort();
    documented.removeDuplicates();
    QStringList known = kvtSettings::knownKeys();
    known.sort();
    QCOMPARE(known, documented);
  }

  // Control characters from a setting become visible \x codes, so a value can neither colour the
  // terminal nor start a log line of its own.
  void valuesReachTheLogEscaped() {
    QCOMPARE(kvtSettingText(QStringLiteral("col\x1b[31mlector\n")), QByteArray("col\\x1b[31mlector\\x0a"));
#ifdef KVT_HAVE_NATS
    // The file holds \a and \r inside quotes, which the store turns into a bell and a carriage
    // return. The bell must show as \x07 in the message, and the carriage return at the end does
    // not appear. The value is no number in 1..5, so 1 is used.
    kvtWriteConfig({"natsReplicas=\"2\\a\\r\""});
    QStringList messages;
    kvtNatsOptions::fromSettings(&messages);
    QCOMPARE(messages, QStringList{"NATS: \"natsReplicas\" 2\\x07 is not within 1..5, using 1"});
#endif
  }

  void pathExpandingToNothingIsEmpty_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("path");
    QTest::newRow("unset variable alone") << "rnxPath=${KVT_SURELY_UNSET}" << QString();
    // Only the variable vanishes and the rest of the path is kept, so the result is "/rinex". The
    // value is empty only when nothing but the unset variable was there.
    QTest::newRow("unset variable in a path") << "rnxPath=${KVT_SURELY_UNSET}/rinex" << "/rinex";
    QTest::newRow("plain path") << "rnxPath=/data/rinex" << "/data/rinex";
    QTest::newRow("empty") << "rnxPath=" << QString();
  }
  void pathExpandingToNothingIsEmpty() {
    QFETCH(QString, line);
    QFETCH(QString, path);
    kvtWriteConfig({line});
    kvtSettings settings;
    QCOMPARE(settings.expandedPath("rnxPath", "no RINEX files"), path);
  }

  // --set KEY=VALUE reads the value as the file's line would be read.
  void assignmentsReadAsFileLines_data() {
    QTest::addColumn<QString>("assignment");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("value");  // a one-element list for a plain value
    QTest::addColumn<QString>("problem");    // part of the refusal; empty: accepted
    QTest::newRow("number") << "waitTime=5" << "waitTime" << QStringList{"5"} << QString();
    QTest::newRow("empty value") << "outFile=" << "outFile" << QStringList{""} << QString();
    // The assignment keeps the reference as written; expanding it is left to whoever reads the
    // value.
    QTest::newRow("reference kept") << "outFile=${HOME}/o.txt" << "outFile" << QStringList{"${HOME}/o.txt"}
                                    << QString();
    QTest::newRow("list of entries")
        << "mountPoints=//h:1/A RTCM_3 1 2 no, //h:1/B RTCM_3 3 4 no" << "mountPoints"
        << QStringList{"//h:1/A RTCM_3 1 2 no", "//h:1/B RTCM_3 3 4 no"} << QString();
    // An unquoted comma splits a value into a list, as in the row above; inside quotes it is part
    // of the value.
    QTest::newRow("quoted comma") << "rnxPath=\"/data/a, b\"" << "rnxPath" << QStringList{"/data/a, b"} << QString();
    QTest::newRow("'=' in the value") << "proxyHost=a=b" << "proxyHost" << QStringList{"a=b"} << QString();
    QTest::newRow("misspelt key") << "waittime=3" << "" << QStringList{}
                                  << "unknown key \"waittime\" (did you mean \"waitTime\"?)";
    QTest::newRow("no '='") << "waitTime" << "" << QStringList{} << "--set needs KEY=VALUE";
    // Read as lines of the file, this text would also set logFile, so a value with a line end is
    // refused.
    QTest::newRow("line end in the value") << "outFile=a\nlogFile=/etc/x" << "" << QStringList{}
                                           << "no control character";
    QTest::newRow("lone quote") << "rnxPath=/tmp/\"x" << "" << QStringList{} << "double quote that nothing closes";
  }
  void assignmentsReadAsFileLines() {
    QFETCH(QString, assignment);
    QFETCH(QString, key);
    QFETCH(QStringList, value);
    QFETCH(QString, problem);
    QString gotKey;
    QVariant got;
    // An empty return means accepted, and then key and value are in the two output arguments. For
    // a refusal the test looks at the text alone, so the key and value columns of those rows are
    // not compared.
    const QString said = kvtSettings::parseAssignment(assignment, gotKey, got);
    if (!problem.isEmpty()) {
      QVERIFY2(said.contains(problem), qPrintable(said));
      return;
    }
    QVERIFY2(said.isEmpty(), qPrintable(said));
    QCOMPARE(gotKey, key);
    // toStringList() turns a plain string into a list of one, so the same comparison serves single
    // values and lists.
    QCOMPARE(got.toStringList(), value);
  }

  // An override is what every reader sees; the file stays as it was until the window saves
  // another value.
  void overridesLeaveTheFileAlone() {
    kvtWriteConfig({"waitTime=2", "logFile=/tmp/x.log"});
    const QByteArray before = readFile(kvtSettings::fileName());
    // Overrides are shared by all kvtSettings objects and outlive each of them. Without this
    // guard, a failed check would leave them in force for the tests that follow.
    auto clear = qScopeGuard([] { kvtSettings::clearOverrides(); });
    kvtSettings::setOverride("waitTime", "7");
    kvtSettings::setOverride("outFile", "/tmp/o.txt");
    {
      kvtSettings settings;
      // The file says 2 and the override 7. The override of outFile, a key the file lacks, must
      // show up in value(), contains() and allKeys() alike.
      QCOMPARE(settings.waitSeconds(), 7);
      QCOMPARE(settings.value("outFile").toString(), QStringLiteral("/tmp/o.txt"));
      QVERIFY(settings.contains("outFile"));
      QVERIFY(settings.allKeys().contains("outFile"));
      // A save that writes what the fields show, the overrides among them.
      settings.setValue("waitTime", 7);
      settings.setValue("outFile", "/tmp/o.txt");
    }
    // Writing a value equal to its override is not a change, so after the settings object has gone
    // the file must still match byte for byte. Otherwise a plain save would make command line
    // values permanent.
    QCOMPARE(readFile(kvtSettings::fileName()), before);
    {
      kvtSettings settings;
      settings.setValue("waitTime", 9);  // changed in the window: written, override ended
    }
    QVERIFY(readFile(kvtSettings::fileName()).contains("waitTime=9"));
    // Only the override of the changed key has ended; the one for outFile still holds.
    QCOMPARE(kvtSettings().value("waitTime").toInt(), 9);
    QCOMPARE(kvtSettings().value("outFile").toString(), QStringLiteral("/tmp/o.txt"));
  }

  void secretsResolve_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("problem");  // part of it; empty: resolved
    QTest::newRow("plain") << QByteArray("pass$word") << QByteArray("pass$word") << QByteArray();
    QTest::newRow("variable") << QByteArray("${KVT_T_PW}") << QByteArray("s3cr:t") << QByteArray();
    QTest::newRow("two variables and text")
        << QByteArray("x${KVT_T_PW}-${KVT_T_EMPTY}y") << QByteArray("xs3cr:t-y") << QByteArray();
    // A reference needs both braces and a name between them, so this text passes through
    // unchanged.
    QTest::newRow("no braces, empty braces") << QByteArray("$KVT_T_PW${}") << QByteArray("$KVT_T_PW${}")
                                             << QByteArray();
    QTest::newRow("unset variable") << QByteArray("${KVT_T_NOSUCH}") << QByteArray()
                                    << QByteArray("environment variable KVT_T_NOSUCH is not set");
    QTest::newRow("credential, line end dropped") << QByteArray("@file:pw") << QByteArray("from file")
                                                  << QByteArray();
    // Variables are expanded inside the path as well, and an absolute path is used as it is, while
    // the bare name in the row above is looked up in the credentials directory.
    QTest::newRow("absolute path with a variable") << QByteArray("@file:${KVT_T_DIR}/pw") << QByteArray("from file")
                                                   << QByteArray();
    // The file ends in two line ends and exactly one is removed, so a secret that really ends in a
    // line end can still be stored.
    QTest::newRow("two line ends: one stays") << QByteArray("@file:twolines") << QByteArray("a\n")
                                              << QByteArray();
    QTest::newRow("missing file") << QByteArray("@file:nosuch") << QByteArray()
                                  << QByteArray("@file:nosuch: cannot read ");
    QTest::newRow("too large") << QByteArray("@file:large") << QByteArray()
                               << QByteArray("is larger than 65536 bytes");
    // "." names the credentials directory itself: it exists, but it must be refused for not being
    // a regular file.
    QTest::newRow("a directory") << QByteArray("@file:.") << QByteArray() << QByteArray("is not a regular file");
  }
  void secretsResolve() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, problem);
    QTemporaryDir credentials;
    const auto write = [&credentials](const char* name, const QByteArray& bytes) {
      QFile f(credentials.filePath(QString::fromLatin1(name)));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(bytes);
    };
    write("pw", "from file\n");
    write("twolines", "a\n\n");
    // One byte over the limit, the smallest size that must be refused.
    write("large", QByteArray(kvtSecret::maxFileBytes + 1, 'x'));
    qputenv("KVT_T_PW", "s3cr:t");
    qputenv("KVT_T_EMPTY", "");
    qputenv("KVT_T_DIR", QFile::encodeName(credentials.path()));
    // Bare names after "@file:" are looked up here. The guard below unsets the variable again, so
    // no later test finds a directory that has been deleted with the QTemporaryDir.
    qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(credentials.path()));
    auto unset = qScopeGuard([] { qunsetenv("CREDENTIALS_DIRECTORY"); });
    QByteArray got;
    QByteArray said;
    const bool ok = kvtSecret::resolve(text, got, said);
    QCOMPARE(ok, problem.isEmpty());
    QVERIFY2(said.contains(problem), said.constData());
    // The rows with a problem expect an empty value, so a failed resolve must not hand out a
    // partial result.
    QCOMPARE(got, value);
    // Messages may name the variable or file but must not carry what it contains.
    QVERIFY(!said.contains("s3cr") && !said.contains("from file"));
    // Whether a text is a reference depends on its form alone: an unset variable or a missing file
    // still counts as one.
    QCOMPARE(kvtSecret::isReference(text), text.contains("${KVT") || text.startsWith("@file:"));
  }

  void passwordsMasked_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("tokens");
    QTest::addColumn<QString>("masked");
    QTest::newRow("entry") << "//me:pw@h:2101/A RTCM_3 1 2 no" << false << "//me:***@h:2101/A RTCM_3 1 2 no";
    QTest::newRow("https, encoded @") << "https://me:p%40w@h/A" << false << "https://me:***@h/A";
    // A reference is not itself a secret, so it stays readable. "%40file:pw" is "@file:pw" with
    // the "@" encoded, as it has to be within a URL.
    QTest::newRow("references stay") << "//${U}:${P}@h:1/A x, //u:%40file:pw@h:1/B y" << false
                                     << "//${U}:${P}@h:1/A x, //u:%40file:pw@h:1/B y";
    QTest::newRow("user alone, no account") << "//me@h:1/A x //h:1/B" << false << "//me@h:1/A x //h:1/B";
    QTest::newRow("a second URL in the entry") << "//h:1/A RTCM_3 1 2 no backup=//u:bk@g:1/A" << false
                                               << "//h:1/A RTCM_3 1 2 no backup=//u:***@g:1/A";
    // With tokens set, a lone name before the "@" is a secret and is masked whole. Without it, as
    // in the "//me@h" row, it is a user name and stays.
    QTest::newRow("NATS token and password") << "nats://tok@h1:4222,nats://a:b@h2:4222,nats://h3:4222" << true
                                             << "nats://***@h1:4222,nats://a:***@h2:4222,nats://h3:4222";
    // Nothing is there to hide, and leaving it unmasked shows that the password is empty.
    QTest::newRow("empty password") << "//me:@h:1/A" << false << "//me:@h:1/A";
  }
  void passwordsMasked() {
    QFETCH(QString, text);
    QFETCH(bool, tokens);
    QFETCH(QString, masked);
    QCOMPARE(kvtSecret::maskPasswords(text, tokens), masked);
  }

  // One warning, naming where the passwords are, for a file others may read.
  void clearTextPasswordsInAnOpenFile_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("named");  // empty: no warning
    // Only the first mount point has its password in clear text; the second uses references and so
    // is not named.
    QTest::newRow("0644, entry and caster")
        << QStringList{"casterPassword=pw", "mountPoints=//u:p@h:1/ABCD0 RTCM_3 1 2 no, //${U}:${P}@h:1/EF x 1 2 no"}
        << 0644 << "(casterPassword, the mountPoints entry of ABCD0)";
    // Read permission for the group alone is enough for the warning.
    QTest::newRow("0640, NATS token") << QStringList{"natsServers=nats://tok@h:4222"} << 0640 << "(natsServers)";
    QTest::newRow("0600") << QStringList{"casterPassword=pw"} << 0600 << QString();
    QTest::newRow("0400") << QStringList{"casterPassword=pw"} << 0400 << QString();
    QTest::newRow("0644, references only")
        << QStringList{"casterPassword=${P}", "mountPoints=//u:%40file:pw@h:1/A x 1 2 no"} << 0644 << QString();
  }
  void clearTextPasswordsInAnOpenFile() {
    QFETCH(QStringList, lines);
    QFETCH(int, mode);
    QFETCH(QString, named);
    kvtWriteConfig(lines);
    const QByteArray path = QFile::encodeName(kvtSettings::fileName());
    // Comes after kvtWriteConfig, since writing the store may tighten its mode, and is checked
    // because the whole row depends on it.
    QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    // What the command line puts in place does not count: it is not in the file.
    kvtSettings::setOverride("casterPassword", "");
    auto clear = qScopeGuard([] { kvtSettings::clearOverrides(); });
    // Taken while the row's mode is still in place; the next line makes the file private again
    // before any check can return.
    const QByteArray warning = kvtSecret::clearTextPasswordWarning();
    ::chmod(path.constData(), 0600);
    if (named.isEmpty()) {
      QVERIFY2(warning.isEmpty(), warning.constData());
      return;
    }
    // The mode is expected in octal, 0644 as "644", next to the names of the places. The following
    // check keeps the passwords themselves out of the warning.
    QVERIFY2(warning.contains(named.toUtf8()) && warning.contains(QByteArray::number(mode, 8)), warning.constData());
    QVERIFY(!warning.contains("tok") && !warning.contains("=pw"));
  }

  // The list is stored on one line, its entries joined by a comma and a blank and not quoted, so
  // that it can be edited by hand. Reading it must split it into the same two entries.
  void mountPointsListIsOneLine() {
    {
      kvtSettings settings;
      settings.setValue("mountPoints", QStringList{"//u:p@h:2101/ABCD0 RTCM_3.0 50.09 8.66 no",
                                                   "//h:80/EFGH1 ZERO 1 2 yes"});
    }
    QVERIFY(readFile(kvtSettings::fileName())
                .contains("mountPoints=//u:p@h:2101/ABCD0 RTCM_3.0 50.09 8.66 no, //h:80/EFGH1 "
                          "ZERO 1 2 yes\n"));
    kvtSettings settings;
    QCOMPARE(settings.value("mountPoints").toStringList().size(), 2);
  }
};

// Supplies main() with a QCoreApplication, so the tests run without a display. The moc output is
// included below because the Q_OBJECT class is declared in a source file, and it has to follow the
// class.
QTEST_GUILESS_MAIN(tst_config)
#include "tst_config.moc"
