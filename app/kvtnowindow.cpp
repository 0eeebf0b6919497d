#include "app/kvtnowindow.h"

#include "app/kvtapp.h"
#include "app/kvtsettings.h"
#include "app/kvtstartup.h"
#include "net/kvtgetthread.h"
#include "sync/kvtcaster.h"

#include <QStringList>
#include <QThread>
#include <QUrl>

#include <memory>

int kvtNoWindowRun(kvtApp& app) {
  kvtSettings settings;

  // First, so that the outputs' set-up failures follow the start line.
  app.slotMessage("============ Start KVT ============");

  auto caster = std::make_unique<kvtCaster>(settings.value(QStringLiteral("outFile")).toString(),
                                            settings.value(QStringLiteral("outPort")).toInt());
  QObject::connect(caster.get(), &kvtCaster::getThreadErrors, &app, &kvtApp::quit);
  QObject::connect(caster.get(), &kvtCaster::newMessage, &app, &kvtApp::slotMessage);

  // Raised before the first stream opens anything.
  const long long fileLimit = kvtRaiseOpenFileLimit();

  // Every entry keeps its place in the numbering, a skipped one too: the number is the
  // entry's position in the list, by which the threads tell streams of equal name apart.
  const QStringList mountPoints = settings.value(QStringLiteral("mountPoints")).toStringList();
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
