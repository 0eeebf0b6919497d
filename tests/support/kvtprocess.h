#pragma once

// "kvt -nw" and its peers as real processes in the test's temporary HOME: starting them,
// reading kvt's log and its synchronized ASCII file.
//
//   kvtWriteConfig({"logFile=" + kvtLogPath(), "outFile=${HOME}/out.txt", ...});
//   QProcess kvt;
//   startKvtNoWindow(kvt);
//   QList<QList<QByteArray>> epochs;
//   QTRY_VERIFY_WITH_TIMEOUT(readAsciiFile(home + "/out.txt", epochs) && ..., 20000);
//   kvt.kill();
//   kvt.waitForFinished();
//   QVERIFY2(!kvtLogText().contains("Wrong observation epoch"), qPrintable(kvtLogText()));

#include "core/kvtconst.h"

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

// Starts the kvt executable of this build with "-nw", without a display in its environment.
void startKvtNoWindow(QProcess& kvt);

// $HOME/kvt.log, where the tests let kvt write its log.
QString kvtLogPath();

// The whole log (empty while there is none).
QString kvtLogText();

// The log's messages without their "yy-MM-dd hh:mm:ss " stamp; lines without one (the
// continuation lines of a message) are left out.
QStringList kvtLogMessages();

// The ASCII file as epochs of record lines. Complete: the file must be framed A ... C
// throughout, every epoch with a record; false otherwise. WhileWritten: an epoch still open
// at the end (being written) is dropped, and an epoch without records is no fault.
// False as well when the file cannot be opened.
enum class AsciiFraming { Complete, WhileWritten };
bool parseAscii(const QByteArray& text, QList<QList<QByteArray>>& epochs,
                AsciiFraming framing = AsciiFraming::Complete);
bool readAsciiFile(const QString& path, QList<QList<QByteArray>>& epochs,
                   AsciiFraming framing = AsciiFraming::Complete);

// The line the ASCII file holds for a record of station staID.
QByteArray asciiLine(const QByteArray& staID, const Observation& obs);

// The lines of one epoch in a fixed order, to compare epochs whatever the satellites' order.
QList<QByteArray> sortedLines(QList<QByteArray> lines);

// Whole GPS seconds by the system clock, UTC read as GPS time (as kvt's epoch check does).
qint64 gpsSecondsNow();

// True within 700 s of a GPS week's end, where records that must pass kvt's clock check
// could fall into the other week.
bool nearGpsWeekEnd(qint64 gpsSecond);

// RTKLIB str2str relaying mountpoint sourceMount of the caster on 127.0.0.1:sourcePort as an
// NTRIP caster of its own on casterPort/mount; false when it did not start.
bool startRelay(QProcess& relay, const QString& str2str, int sourcePort, const QString& sourceMount,
                int casterPort, const QString& mount);

// The replay caster of this build (tools/kvt-replay).
QString replayBinary();

// Starts the replay caster on a free port with further arguments; returns the port it
// announces, 0 when it did not start or announced none within 5 s.
int startReplay(QProcess& replay, const QStringList& args);
