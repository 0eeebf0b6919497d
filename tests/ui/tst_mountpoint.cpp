/*
 * Pins down the text form of a mount point: fromEntry() parses a line, the accessors are compared
 * with the expected parts, and entry() must write the same line again. A line is a URL and four
 * further fields, then optionally ntrip1 or ntrip2 and backup= URLs, all separated by spaces.
 * fromSourceTable() builds the same form from a row of table cells.
 */
#include "ui/kvtmountpoint.h"

#include <QtTest>

// "mountPoints" entries as the window and the source-table dialog read and write them: the
// scheme (TLS), the protocol field and the backups survive a round trip unchanged.
class tst_mountpoint : public QObject {
  Q_OBJECT

private slots:
  void roundTrip_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QStringList>("backupHosts");  // of the backups the thread is given
    // The account holds an escaped colon and at sign. Both must stay escaped, as decoded they
    // would read as separators within the URL.
    QTest::newRow("NTRIP 1 in the clear, as ever")
        << "//us%3Aer:p%40ss@caster.example:2101/M0 RTCM_3.0 50.09 8.66 no" << false << 1
        << "//us%3Aer:p%40ss@caster.example:2101/M0" << QStringList();
    QTest::newRow("NTRIP 2") << "//caster.example:2101/M1 RTCM_3.0 50.09 8.66 yes ntrip2" << false << 2
                             << "//caster.example:2101/M1" << QStringList();
    QTest::newRow("TLS, NTRIP 2") << "https://u:p@caster.example:443/M2 RTCM_3.0 50.09 8.66 no ntrip2" << true << 2
                                  << "https://u:p@caster.example:443/M2" << QStringList();
    // TLS alone doesn't imply NTRIP 2, and a URL without a port stays without one.
    QTest::newRow("TLS, NTRIP 1") << "https://caster.example/M3 RTCM_3.0 50.09 8.66 no" << true << 1
                                  << "https://caster.example/M3" << QStringList();
    QTest::newRow("explicit http") << "http://caster.example:2101/M4 RTCM_3.0 50.09 8.66 no ntrip1" << false << 1
                                   << "http://caster.example:2101/M4" << QStringList();
    QTest::newRow("a backup, no protocol field")
        << "//u:p@caster.example:2101/M6 RTCM_3.0 50.09 8.66 no backup=//u%40x:p@b.example:2101/M7" << false << 1
        << "//u:p@caster.example:2101/M6" << QStringList{"b.example"};
    QTest::newRow("NTRIP 2 and two backups, one over TLS")
        << "//caster.example:2101/M8 RTCM_3.0 50.09 8.66 no ntrip2 backup=https://b.example/M8 backup=//c.example:80/M9"
        << false << 2 << "//caster.example:2101/M8" << QStringList{"b.example", "c.example"};
  }
  void roundTrip() {
    QFETCH(QString, entry);
    QFETCH(bool, tls);
    QFETCH(int, version);
    QFETCH(QString, url);
    QFETCH(QStringList, backupHosts);
    kvtMountPoint mp;
    QVERIFY(kvtMountPoint::fromEntry(entry, mp));
    QCOMPARE(mp.entry(), entry);
    QCOMPARE(mp.tls(), tls);
    QCOMPARE(mp.ntripVersion(), version);
    QCOMPARE(mp.urlText(), url);
    QCOMPARE(mp.url().scheme() == QLatin1String("https"), tls);
    // hostPath starts at the host, with scheme and account already split off.
    QCOMPARE(mp.hostPath.startsWith(QLatin1String("caster.example")), true);
    QStringList hosts;
    for (const QUrl& backup : mp.backupUrls()) {
      hosts << backup.host();
    }
    QCOMPARE(hosts, backupHosts);
  }

  void fromSourceTableKeepsTheChoice() {
    // Cells 0, 2, 8, 9 and 10 reach the entry. "RTCM 3.0" becomes "RTCM_3.0", since a space would
    // split the field.
    const QStringList cells{"M5", "Id", "RTCM 3.0", "", "", "", "", "", "50.09", "8.66", "no"};
    QCOMPARE(kvtMountPoint::fromSourceTable(cells, "u", "p", "caster.example", 443, true, 2).entry(),
             QStringLiteral("https://u:p@caster.example:443/M5 RTCM_3.0 50.09 8.66 no ntrip2"));
    // With the last two arguments left out, the entry gets neither a scheme nor a protocol field.
    QCOMPARE(kvtMountPoint::fromSourceTable(cells, "u", "p", "caster.example", 2101).entry(),
             QStringLiteral("//u:p@caster.example:2101/M5 RTCM_3.0 50.09 8.66 no"));
  }
};

QTEST_GUILESS_MAIN(tst_mountpoint)
#include "tst_mountpoint.moc"
