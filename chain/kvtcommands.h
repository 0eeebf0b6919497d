#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The command line's answers that run no chain: a caster's source table, and the
// configuration in effect.

// The records of a source table (its lines as read, each with its line end) as aligned
// tables, one for each record type present: streams (STR: mountpoint, format, format
// details, systems, position, country, authentication, NMEA), casters (CAS) and networks
// (NET). Control characters in fields are shown as \xNN; columns are two blanks apart.
QByteArray kvtAlignedSourceTable(const QStringList& lines);

// kvt --sourcetable ARGUMENT (raw: --sourcetable-raw): ARGUMENT is a caster's URL as a
// "mountPoints" entry writes it ("//user:password@host:port", "https://...", "host:port"),
// optionally followed by the entry's other fields, of which "ntrip2" asks in NTRIP 2. The
// table goes to standard output; returns 0, or 1 after saying on standard error why there
// is no table, or 2 for an argument that is no caster URL. The proxy and the CA file come
// from the configuration (configFile, or the per-user one; neither is written).
int kvtSourceTableCommand(const QString& argument, bool raw, const QString& configFile);

// kvt --print-config: kvtEffectiveConfiguration() on standard output; returns 0, or 2 when it
// cannot be made (said on standard error).
int kvtPrintConfigCommand();

// The configuration in effect (the file, and --set in place of its values) in the file's
// own INI form, behind comment lines naming the file and the overridden keys; passwords in
// clear text (casterPassword, those in "mountPoints" entries and "natsServers" URLs) are
// shown as "***", references (${NAME}, @file:PATH) as they stand.
QByteArray kvtEffectiveConfiguration();
