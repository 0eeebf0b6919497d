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
#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>

#ifdef KVT_HAVE_NATS
#include "nats/kvtnatsroles.h"
#endif

namespace {

enum class Outcome { Running, Stop, Reload, AllFailed };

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
};

// The status endpoint, when "statusPort" asks for one.
void startStatus(kvtApp& app, Chain& chain) {
  const kvtSettings settings;
  const int port = settings.boundedInt(QStringLiteral("statusPort"), 0, 0, 65535);
  if (port == 0) {
    return;
  }
  chain.status = std::make_unique<kvtStatusServer>();
  if (chain.status->listen(quint16(port)) == 0) {
    chain.status.reset();
    app.slotError("Status port " + QByteArray::number(port) +
                  ": cannot listen on 127.0.0.1, no status in this run");
    return;
  }
  app.slotMessage("Status on http://127.0.0.1:" + QByteArray::number(port) + "/metrics and /status");
}

// Why there is nothing to run, for the log and standard error.
QByteArray nothingToRun(const kvtOptions& options) {
  const QByteArray file = kvtSettings::fileName().toLocal8Bit();
  if (options.firstRun) {
    return "Nothing to run: a new configuration with defaults was written to " + file +
           "; add the streams under \"mountPoints\"";
  }
  kvtSettings settings;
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

// Builds the synchronizer, one retrieval thread per usable "mountPoints" entry (started)
// and the NATS role, if any. Returns -1 when there is something to run, otherwise the exit
// status after the reason has been logged.
int buildChain(kvtApp& app, const kvtOptions& options, Chain& chain) {
  kvtSettings settings;

  // First, so that the outputs' set-up failures follow the start line.
  app.logAlways("============ Start KVT ============");

  // "natsRole": empty for the single process; "collector" publishes the records of its
  // streams to NATS JetStream; "merger" runs no stream and writes the outputs from there.
  const QString role = settings.value(QStringLiteral("natsRole")).toString().trimmed().toLower();
  if (!role.isEmpty() && role != QLatin1String("collector") && role != QLatin1String("merger")) {
    app.slotMessage("natsRole \"" + kvtSettingText(role) + "\" is neither collector nor merger");
    return kvtExit::unusable;
  }
#ifndef KVT_HAVE_NATS
  if (!role.isEmpty()) {
    app.slotMessage("natsRole \"" + kvtSettingText(role) + "\": this build has no NATS support");
    return kvtExit::unusable;
  }
#endif
  chain.merger = role == QLatin1String("merger");
#ifdef KVT_HAVE_NATS
  long writtenThrough = 0;
  if (chain.merger) {
    QString outFile = settings.value(QStringLiteral("outFile")).toString();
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

  chain.caster = std::make_unique<kvtCaster>(settings.value(QStringLiteral("outFile")).toString(),
                                             settings.value(QStringLiteral("outPort")).toInt());
  kvtCaster* caster = chain.caster.get();
  QObject::connect(caster, &kvtCaster::newMessage, &app, &kvtApp::slotMessage);

  startStatus(app, chain);

  const QByteArray openFiles = kvtPrepareOpenFiles();

  // Every entry keeps its place in the numbering, a skipped one too: the number is the
  // entry's position in the list, by which the threads tell streams of equal name apart.
  const QStringList mountPoints =
      chain.merger ? QStringList() : settings.value(QStringLiteral("mountPoints")).toStringList();
  for (int iMount = 0; iMount < mountPoints.size(); ++iMount) {
    const QStringList hlp = mountPoints.at(iMount).split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (hlp.size() < 2) {
      continue;
    }
    // Fields missing from a short entry are taken as empty.
    const auto field = [&hlp](int i) { return i < hlp.size() ? hlp.at(i).toLatin1() : QByteArray(); };
    auto* getThread = new kvtGetThread(QUrl(hlp.at(0)), field(1), field(2), field(3), field(4), iMount,
                                       entryNtripVersion(hlp));
    QObject::connect(getThread, &kvtGetThread::newMessage, &app, &kvtApp::slotMessage);
    caster->addGetThread(getThread);
    getThread->start(QThread::InheritPriority);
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
      auto* m = new kvtNatsMerger(caster, natsOptions, writtenThrough, statePath);
      QObject::connect(m, &kvtNatsMerger::newMessage, &app, &kvtApp::slotMessage);
      chain.natsRole.reset(m);
      app.slotMessage("Merging the records of all collectors from NATS stream " + natsOptions.stream);
      return -1;
    }
    auto* c = new kvtNatsCollector(caster, natsOptions);
    QObject::connect(c, &kvtNatsCollector::newMessage, &app, &kvtApp::slotMessage);
    chain.natsRole.reset(c);
  }
#endif

  if (caster->numStations() == 0) {
    app.slotMessage(nothingToRun(options));
    return kvtExit::unusable;
  }
  app.slotMessage(openFiles);
  return -1;
}

// The orderly stop: nothing that was received is lost, every file is closed whole.
void stopChain(Chain& chain) {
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

}  // namespace

int kvtNoWindowRun(kvtApp& app, const kvtOptions& options) {
  app.setEchoToStderr(true);

  Outcome outcome = Outcome::Running;
  kvtSignals signalSource;
  QObject::connect(&signalSource, &kvtSignals::terminateRequested, &app, [&outcome] {
    if (outcome == Outcome::Running) {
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

  for (;;) {
    outcome = Outcome::Running;
    Chain chain;
    const int status = buildChain(app, options, chain);
    if (status >= 0) {
      stopChain(chain);
      return status;
    }
    QObject::connect(chain.caster.get(), &kvtCaster::getThreadErrors, &app, [&outcome] {
      if (outcome == Outcome::Running) {
        outcome = Outcome::AllFailed;
        QCoreApplication::exit(kvtExit::allFailed);
      }
    });

    app.exec();

    QObject::disconnect(chain.caster.get(), &kvtCaster::getThreadErrors, nullptr, nullptr);
    stopChain(chain);
    QCoreApplication::sendPostedEvents(&app, QEvent::MetaCall);  // the last messages first

    if (outcome == Outcome::Reload) {
      app.logAlways("Reload: the configuration is read anew");
      kvtSettings::setContinuingRun(true);
      app.reopenLog();
      continue;
    }
    app.flushRepeats(true);
    app.logAlways("============ Stop KVT ============");
    return outcome == Outcome::AllFailed ? kvtExit::allFailed : kvtExit::stopped;
  }
}
