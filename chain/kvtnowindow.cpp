#include "chain/kvtnowindow.h"

#include "core/kvtapp.h"
#include "core/kvtsettings.h"
#include "chain/kvtsignals.h"
#include "chain/kvtstartup.h"
#include "chain/kvtstatus.h"
#include "core/kvtutils.h"
#include "stream/kvtgetthread.h"
#include "sync/kvtcaster.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>

#ifdef KVT_HAVE_NATS
#include "nats/kvtnatsroles.h"
#endif

namespace {

enum class Outcome { Running, Stop, Reload, AllFailed };

// What a run is built from, read once from the configuration: a reload compares the new
// one with it and rebuilds only what changed.
struct Config {
  QString role;             // "natsRole", trimmed, lower case
  QByteArray natsKeys;      // every "nats..." key and value
  QByteArray streamKeys;    // every key the streams read, with its value
  QString outFile;
  int outPort = 0;
  int statusPort = 0;
  QStringList mountPoints;
  // One key per usable "mountPoints" entry, in list order: the entry and the number of
  // entries of the same mountpoint before it (which names the stream), so that an entry
  // that only moved in the list is the same stream.
  QStringList streamIds;
  QList<int> streamPositions;  // the entries' places in the list
};

// Keys that only the synchronizer, the status endpoint, the log or the NATS role read: a
// change of any other key restarts every stream, whose threads and RINEX writers read
// them when they are made.
bool outsideStreams(const QString& key) {
  static const QStringList keys{QStringLiteral("mountPoints"), QStringLiteral("outFile"),
                                QStringLiteral("outPort"),     QStringLiteral("waitTime"),
                                QStringLiteral("epochRelease"),
                                QStringLiteral("statusPort"),  QStringLiteral("logFile"),
                                QStringLiteral("logTimeFormat"), QStringLiteral("natsRole")};
  return keys.contains(key) || key.startsWith(QLatin1String("nats"));
}

Config readConfig(const kvtSettings& settings) {
  Config c;
  c.role = settings.value(QStringLiteral("natsRole")).toString().trimmed().toLower();
  c.outFile = settings.value(QStringLiteral("outFile")).toString();
  c.outPort = settings.value(QStringLiteral("outPort")).toInt();
  c.statusPort = settings.value(QStringLiteral("statusPort")).toInt();
  c.mountPoints = settings.value(QStringLiteral("mountPoints")).toStringList();
  for (const QString& key : settings.allKeys()) {
    const QByteArray pair = key.toUtf8() + '=' + settings.value(key).toStringList().join(QLatin1Char('\n')).toUtf8() + '\n';
    if (key.startsWith(QLatin1String("nats"))) {
      c.natsKeys += pair;
    } else if (!outsideStreams(key)) {
      c.streamKeys += pair;
    }
  }
  QHash<QString, int> samePath;  // mountpoint path -> entries met so far
  for (int i = 0; i < c.mountPoints.size(); ++i) {
    const QString& entry = c.mountPoints.at(i);
    const qsizetype blank = entry.indexOf(QLatin1Char(' '));
    if (blank < 0) {
      continue;  // fewer than two fields: skipped, but it keeps its number
    }
    const int before = samePath[QUrl(entry.left(blank)).path()]++;
    c.streamIds.append(entry + QLatin1Char('\n') + QString::number(before));
    c.streamPositions.append(i);
  }
  return c;
}

// Why there is nothing to run, for the log and standard error.
QByteArray nothingToRun(const kvtSettings& settings, bool firstRun) {
  const QByteArray file = kvtSettings::fileName().toLocal8Bit();
  if (firstRun) {
    return "Nothing to run: a new configuration with defaults was written to " + file +
           "; add the streams under \"mountPoints\"";
  }
  QByteArray msg = "Nothing to run: the configuration " + file +
                   " has no stream under \"mountPoints\" (an entry needs at least a URL and a format)";
  for (const QString& key : settings.allKeys()) {
    if (key != QLatin1String("mountPoints") &&
        key.compare(QLatin1String("mountPoints"), Qt::CaseInsensitive) == 0) {
      msg += "; it has the key \"" + key.toLocal8Bit() + "\", but the key is spelled \"mountPoints\"";
    }
  }
  return msg;
}

// Why the configuration cannot be run, empty when it can: checked before anything is built,
// at the start and before a reload touches the running chain.
QByteArray configProblem(const kvtSettings& settings, const Config& config, bool firstRun) {
  // A line the INI reader does not understand is passed over, as at every start; a file
  // that cannot be read at all is no configuration.
  if (settings.status() == QSettings::AccessError) {
    return "the configuration " + kvtSettings::fileName().toLocal8Bit() + " cannot be read";
  }
  const QString& role = config.role;
  if (!role.isEmpty() && role != QLatin1String("collector") && role != QLatin1String("merger")) {
    return "natsRole \"" + kvtSettingText(role) + "\" is neither collector nor merger";
  }
#ifndef KVT_HAVE_NATS
  if (!role.isEmpty()) {
    return "natsRole \"" + kvtSettingText(role) + "\": this build has no NATS support";
  }
#endif
  if (role != QLatin1String("merger") && config.streamIds.isEmpty()) {
    return nothingToRun(settings, firstRun);
  }
  return QByteArray();
}

// One stream of the run, under its key (Config::streamIds).
struct Stream {
  QString id;
  kvtGetThread* thread = nullptr;  // owned by the synchronizer
};

// One run's processing chain.
struct Chain {
#ifdef KVT_HAVE_NATS
  // Declared before the synchronizer: a collector must outlive it, because the threads hand
  // over their last records while the synchronizer stops them.
  std::unique_ptr<QObject> natsRole;
#endif
  std::unique_ptr<kvtCaster> caster;
  std::unique_ptr<kvtStatusServer> status;
  bool merger = false;
  Config config;
  std::vector<Stream> streams;
};

// The status endpoint, when "statusPort" asks for one.
void startStatus(kvtApp& app, Chain& chain) {
  QByteArray started;
  chain.status = kvtStatusServer::fromSettings(&started);
  if (chain.status) {
    app.slotMessage(started);
  }
}

// Creates the thread of the stream at entry position iMount and hands it to the
// synchronizer; start it with startStream.
kvtGetThread* addStream(kvtApp& app, kvtCaster* caster, const QString& entry, int iMount) {
  const QStringList hlp = entry.split(QLatin1Char(' '), Qt::KeepEmptyParts);
  // Fields missing from a short entry are taken as empty.
  const auto field = [&hlp](int i) { return i < hlp.size() ? hlp.at(i).toLatin1() : QByteArray(); };
  auto* getThread = new kvtGetThread(entryUrl(hlp.at(0)), field(1), field(2), field(3), field(4), iMount,
                                     entryNtripVersion(hlp), entryBackups(hlp));
  QObject::connect(getThread, &kvtGetThread::newMessage, &app, &kvtApp::slotMessage);
  caster->addGetThread(getThread);
  return getThread;
}

void startStream(kvtGetThread* getThread) {
  getThread->start(QThread::InheritPriority);
}

// Builds the synchronizer, one retrieval thread per usable "mountPoints" entry (started)
// and the NATS role, if any, from a configuration that configProblem found usable.
void buildChain(kvtApp& app, Chain& chain, const Config& config) {
  kvtSettings settings;
  chain.config = config;

  // First, so that the outputs' set-up failures follow the start line.
  app.logAlways("============ Start KVT ============");

  // "natsRole": empty for the single process; "collector" publishes the records of its
  // streams to NATS JetStream; "merger" runs no stream and writes the outputs from there.
  const QString& role = config.role;
  chain.merger = role == QLatin1String("merger");
#ifdef KVT_HAVE_NATS
  long writtenThrough = 0;
  if (chain.merger) {
    QString outFile = config.outFile;
    expandEnvVar(outFile);
    QByteArray repaired;
    if (!outFile.isEmpty()) {
      writtenThrough = kvtAsciiWrittenThrough(outFile, &repaired);
    }
    if (!repaired.isEmpty()) {
      app.slotMessage(repaired);
    }
  }
#endif

  chain.caster = std::make_unique<kvtCaster>(config.outFile, config.outPort);
  kvtCaster* caster = chain.caster.get();
  QObject::connect(caster, &kvtCaster::newMessage, &app, &kvtApp::slotMessage);

  startStatus(app, chain);

  const QByteArray openFiles = kvtPrepareOpenFiles();

  // Every entry keeps its place in the numbering, a skipped one too: the number is the
  // entry's position in the list, by which the threads tell streams of equal name apart.
  if (!chain.merger) {
    for (int i = 0; i < config.streamIds.size(); ++i) {
      const int iMount = config.streamPositions.at(i);
      kvtGetThread* getThread = addStream(app, caster, config.mountPoints.at(iMount), iMount);
      chain.streams.push_back({config.streamIds.at(i), getThread});
      startStream(getThread);
    }
  }

#ifdef KVT_HAVE_NATS
  if (!role.isEmpty()) {
    QStringList problems;
    const kvtNatsOptions natsOptions = kvtNatsOptions::fromSettings(&problems);
    for (const QString& p : std::as_const(problems)) {
      app.slotMessage(p.toLatin1());
    }
    if (chain.merger) {
      // The binary port has no file to read back: the newest epoch released is kept in a
      // state file of its own, the newer of the two counts.
      const QString statePath = kvtMergerStatePath(natsOptions);
      QByteArray stateProblem;
      writtenThrough = qMax(writtenThrough, kvtMergerStateRead(statePath, &stateProblem));
      if (!stateProblem.isEmpty()) {
        app.slotMessage(stateProblem);
      }
      QString asciiPath = config.outFile;
      expandEnvVar(asciiPath);
      auto* m = new kvtNatsMerger(caster, natsOptions, writtenThrough, statePath, asciiPath);
      QObject::connect(m, &kvtNatsMerger::newMessage, &app, &kvtApp::slotMessage);
      chain.natsRole.reset(m);
      app.slotMessage("Merging the records of all collectors from NATS stream " + natsOptions.stream);
      return;
    }
    auto* c = new kvtNatsCollector(caster, natsOptions);
    QObject::connect(c, &kvtNatsCollector::newMessage, &app, &kvtApp::slotMessage);
    chain.natsRole.reset(c);
  }
#endif

  app.slotMessage(openFiles);
}

// The orderly stop: nothing that was received is lost, every file is closed whole.
void stopChain(Chain& chain) {
  chain.streams.clear();  // the synchronizer owns the threads
  if (chain.merger) {
#ifdef KVT_HAVE_NATS
    chain.natsRole.reset();  // no more records: then the synchronizer goes
#endif
    chain.caster.reset();
    chain.status.reset();
    return;
  }
  if (chain.caster) {
    chain.caster->stopAndRelease();
  }
  chain.caster.reset();
#ifdef KVT_HAVE_NATS
  chain.natsRole.reset();
#endif
  chain.status.reset();
}

// A reload of a usable configuration in the running chain: what did not change goes on.
// Streams whose entry (and every setting the streams read) is the same keep their
// connection; the synchronizer keeps its held epochs, its file when "outFile" is the same
// and its clients when "outPort" is the same. False when the chain must be built anew (the
// NATS role or its settings changed, or a merger's outputs).
bool reloadInPlace(kvtApp& app, Chain& chain, const Config& next) {
  const Config& now = chain.config;
  if (next.role != now.role || next.natsKeys != now.natsKeys ||
      (chain.merger && (next.outFile != now.outFile || next.outPort != now.outPort))) {
    // A merger reads back what its outputs hold and follows its clients: new outputs make a
    // new merger.
    return false;
  }
  kvtCaster* caster = chain.caster.get();
  caster->reconfigure(next.outFile, next.outPort);
  if (next.statusPort != now.statusPort || (next.statusPort != 0 && !chain.status)) {
    chain.status.reset();
    startStatus(app, chain);
  }

  // By key: a list of thousands of streams is matched in linear time.
  QHash<QString, kvtGetThread*> kept;
  QList<kvtStreamThread*> gone;
  const bool streamsSame = next.streamKeys == now.streamKeys;
  if (!streamsSame && !chain.streams.empty()) {
    app.slotMessage("Reload: settings the streams read have changed, every stream starts anew");
  }
  const QSet<QString> nextIds(next.streamIds.begin(), next.streamIds.end());
  for (const Stream& s : chain.streams) {
    // A stream that has ended for good is started again: a reload is a new attempt.
    if (streamsSame && !chain.merger && nextIds.contains(s.id) && !s.thread->isFinished()) {
      kept.insert(s.id, s.thread);
    } else {
      gone.push_back(s.thread);
    }
  }
  std::vector<Stream> streams;
  std::vector<kvtGetThread*> added;
  if (!chain.merger) {
    for (int i = 0; i < next.streamIds.size(); ++i) {
      const QString& id = next.streamIds.at(i);
      if (kvtGetThread* getThread = kept.take(id)) {
        streams.push_back({id, getThread});
        continue;
      }
      const int iMount = next.streamPositions.at(i);
      added.push_back(addStream(app, caster, next.mountPoints.at(iMount), iMount));
      streams.push_back({id, added.back()});
    }
  }
  // Every kept stream was taken above: its key is in the new list.
  // The new streams are counted before the old ones go, so that the end of the old ones is
  // never taken for the end of the last stream; they start once the old ones have closed
  // their files, which a changed entry of the same name would write again.
  caster->removeGetThreads(gone);
  for (kvtGetThread* getThread : added) {
    startStream(getThread);
  }
  const qsizetype started = qsizetype(added.size());
  chain.streams = std::move(streams);
  chain.config = next;
  app.slotMessage("Reload: " + QByteArray::number(qsizetype(chain.streams.size()) - started) +
                  " streams go on, " + QByteArray::number(started) + " started, " +
                  QByteArray::number(qsizetype(gone.size())) + " stopped");
  return true;
}

}  // namespace

int kvtNoWindowRun(kvtApp& app, const kvtOptions& options) {
  app.setEchoToStderr(true);

  Outcome outcome = Outcome::Running;
  kvtSignals signalSource;
  QObject::connect(&signalSource, &kvtSignals::terminateRequested, &app, [&outcome] {
    if (outcome == Outcome::Running || outcome == Outcome::Reload) {
      outcome = Outcome::Stop;
      QCoreApplication::exit(kvtExit::stopped);
    }
  });
  QObject::connect(&signalSource, &kvtSignals::reloadRequested, &app, [&outcome] {
    if (outcome == Outcome::Running) {
      outcome = Outcome::Reload;
      QCoreApplication::exit(kvtExit::stopped);
    }
  });

  Chain chain;
  const auto watchFailures = [&app, &outcome, &chain] {
    QObject::connect(chain.caster.get(), &kvtCaster::getThreadErrors, &app, [&outcome] {
      if (outcome == Outcome::Running) {
        outcome = Outcome::AllFailed;
        QCoreApplication::exit(kvtExit::allFailed);
      }
    });
  };
  {
    const kvtSettings settings;
    const Config config = readConfig(settings);
    const QByteArray problem = configProblem(settings, config, options.firstRun);
    if (!problem.isEmpty()) {
      app.logAlways("============ Start KVT ============");
      app.slotMessage(problem);
      return kvtExit::unusable;
    }
    buildChain(app, chain, config);
    watchFailures();
  }

  for (;;) {
    app.exec();
    if (outcome != Outcome::Reload) {
      break;
    }
    outcome = Outcome::Running;
    const kvtSettings settings;
    const Config next = readConfig(settings);
    const QByteArray problem = configProblem(settings, next, false);
    if (!problem.isEmpty()) {
      // The running chain is not touched: a broken file never stops the service.
      app.slotError("Reload refused, running on with the configuration read before: " + problem);
      continue;
    }
    app.logAlways("Reload: the configuration is read anew");
    kvtSettings::setContinuingRun(true);
    app.reopenLog();
    if (!reloadInPlace(app, chain, next)) {
      QObject::disconnect(chain.caster.get(), &kvtCaster::getThreadErrors, nullptr, nullptr);
      stopChain(chain);
      QCoreApplication::sendPostedEvents(&app, QEvent::MetaCall);  // the last messages first
      chain = Chain();
      buildChain(app, chain, next);
      watchFailures();
    }
    if (outcome != Outcome::Running) {
      break;  // every stream failed while the old ones were taken down
    }
  }

  QObject::disconnect(chain.caster.get(), &kvtCaster::getThreadErrors, nullptr, nullptr);
  stopChain(chain);
  QCoreApplication::sendPostedEvents(&app, QEvent::MetaCall);  // the last messages first
  app.flushRepeats(true);
  app.logAlways("============ Stop KVT ============");
  return outcome == Outcome::AllFailed ? kvtExit::allFailed : kvtExit::stopped;
}
