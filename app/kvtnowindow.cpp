#include "app/kvtnowindow.h"

#include "app/kvtapp.h"
#include "app/kvtsettings.h"
#include "app/kvtstartup.h"
#include "app/kvtutils.h"
#include "net/kvtgetthread.h"
#include "sync/kvtcaster.h"

#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>

#ifdef KVT_HAVE_NATS
#include "sync/kvtnatsroles.h"
#endif

int kvtNoWindowRun(kvtApp& app) {
  kvtSettings settings;

  // First, so that the outputs' set-up failures follow the start line.
  app.slotMessage("============ Start KVT ============");

  // "natsRole": empty for the single process; "collector" publishes the records of its
  // streams to NATS JetStream; "merger" runs no stream and writes the outputs from there.
  const QString role = settings.value(QStringLiteral("natsRole")).toString().trimmed().toLower();
  if (!role.isEmpty() && role != QLatin1String("collector") && role != QLatin1String("merger")) {
    app.slotMessage("natsRole \"" + role.toLatin1() + "\" is neither collector nor merger");
    return 2;
  }
#ifdef KVT_HAVE_NATS
  // Declared before the synchronizer: a collector must outlive it, because the threads hand
  // over their last records while the synchronizer stops them.
  std::unique_ptr<QObject> natsRole;
#else
  if (!role.isEmpty()) {
    app.slotMessage("natsRole \"" + role.toLatin1() + "\": this build has no NATS support");
    return 2;
  }
#endif
  const bool merger = role == QLatin1String("merger");
  long writtenThrough = 0;
#ifdef KVT_HAVE_NATS
  if (merger) {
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

  auto caster = std::make_unique<kvtCaster>(settings.value(QStringLiteral("outFile")).toString(),
                                            settings.value(QStringLiteral("outPort")).toInt());
  QObject::connect(caster.get(), &kvtCaster::getThreadErrors, &app, &kvtApp::quit);
  QObject::connect(caster.get(), &kvtCaster::newMessage, &app, &kvtApp::slotMessage);

  // Raised before the first stream opens anything.
  const long long fileLimit = kvtRaiseOpenFileLimit();

  // Every entry keeps its place in the numbering, a skipped one too: the number is the
  // entry's position in the list, by which the threads tell streams of equal name apart.
  const QStringList mountPoints =
      merger ? QStringList() : settings.value(QStringLiteral("mountPoints")).toStringList();
  for (int iMount = 0; iMount < mountPoints.size(); ++iMount) {
    const QStringList hlp = mountPoints.at(iMount).split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (hlp.size() < 2) {
      continue;
    }
    // Fields missing from a short entry are taken as empty.
    const auto field = [&hlp](int i) { return i < hlp.size() ? hlp.at(i).toLatin1() : QByteArray(); };
    auto* getThread = new kvtGetThread(QUrl(hlp.at(0)), field(1), field(2), field(3), field(4), iMount);
    QObject::connect(getThread, &kvtGetThread::newMessage, &app, &kvtApp::slotMessage);
    caster->addGetThread(getThread);
    getThread->start(QThread::InheritPriority);
  }

#ifdef KVT_HAVE_NATS
  if (!role.isEmpty()) {
    QStringList problems;
    const kvtNatsOptions options = kvtNatsOptions::fromSettings(&problems);
    for (const QString& p : std::as_const(problems)) {
      app.slotMessage(p.toLatin1());
    }
    if (merger) {
      auto* m = new kvtNatsMerger(caster.get(), options, writtenThrough);
      QObject::connect(m, &kvtNatsMerger::newMessage, &app, &kvtApp::slotMessage);
      natsRole.reset(m);
      app.slotMessage("Merging the records of all collectors from NATS stream " + options.stream);
      const int status = app.exec();
      natsRole.reset();  // no more records: then the synchronizer goes
      caster.reset();
      return status;
    }
    auto* c = new kvtNatsCollector(caster.get(), options);
    QObject::connect(c, &kvtNatsCollector::newMessage, &app, &kvtApp::slotMessage);
    natsRole.reset(c);
  }
#endif

  if (caster->numStations() == 0) {
    return 0;
  }
  // A stream holds its socket and, with RINEX on, its open file.
  const bool rinex = !settings.value(QStringLiteral("rnxPath")).toString().isEmpty();
  app.slotMessage(kvtOpenFileLimitMessage(fileLimit, rinex ? 2 : 1));
  const int status = app.exec();
  caster.reset();  // stops and collects the threads before the application goes
  return status;
}
