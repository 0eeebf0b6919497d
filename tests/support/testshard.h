#ifndef KVT_TESTSHARD_H
#define KVT_TESTSHARD_H

#include <QCoreApplication>
#include <QMetaMethod>
#include <QStringList>
#include <QTest>

// A test of many slow functions (each starts servers and waits on their timers) runs as
// several processes side by side: with KVT_TEST_SHARD=i/n in the environment the process runs
// the i-th of n shares of the test functions (every n-th, from the i-th; counted from 1).
// Without it, or with functions named on the command line, it runs as QTest's own main does.
inline QStringList kvtTestShardArguments(const QObject& test, int argc, char** argv, bool* empty) {
  *empty = false;
  QStringList args;
  for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
  const QByteArray shard = qgetenv("KVT_TEST_SHARD");
  const int slash = shard.indexOf('/');
  bool okIndex = false;
  bool okCount = false;
  const int index = shard.left(slash).toInt(&okIndex);
  const int count = shard.mid(slash + 1).toInt(&okCount);
  if (shard.isEmpty() || slash < 0 || !okIndex || !okCount || count < 1 || index < 1 || index > count) {
    return args;
  }
  static const char* const withValue[] = {"-o", "-maxwarnings", "-eventdelay", "-keydelay", "-mousedelay",
                                          "-minimumvalue", "-minimumtotal", "-iterations", "-median", "-platform"};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') return args;  // functions named: those run
    for (const char* option : withValue) {
      if (qstrcmp(argv[i], option) == 0) ++i;  // and its value
    }
  }
  const QMetaObject* meta = test.metaObject();
  int n = 0;
  for (int m = meta->methodOffset(); m < meta->methodCount(); ++m) {
    const QMetaMethod method = meta->method(m);
    if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
        method.parameterCount() != 0) {
      continue;
    }
    const QByteArray name = method.name();
    if (name == "initTestCase" || name == "cleanupTestCase" || name == "init" || name == "cleanup" ||
        name.endsWith("_data")) {
      continue;
    }
    if (n++ % count == index - 1) args << QString::fromLatin1(name);
  }
  *empty = args.size() == 1;  // a share without a function runs none, not all
  return args;
}

#define KVT_TEST_SHARDED_MAIN(TestObject)                                        \
  int main(int argc, char** argv) {                                              \
    QCoreApplication app(argc, argv);                                            \
    app.setAttribute(Qt::AA_Use96Dpi, true);                                     \
    TestObject tc;                                                               \
    QTEST_SET_MAIN_SOURCE_PATH                                                   \
    bool empty = false;                                                          \
    const QStringList args = kvtTestShardArguments(tc, argc, argv, &empty);      \
    return empty ? 0 : QTest::qExec(&tc, args);                                  \
  }

#endif
