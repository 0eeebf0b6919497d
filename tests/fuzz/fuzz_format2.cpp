// Feeds arbitrary bytes, as a merger receives them behind a message's records, to the format
// 2 record check; whatever it takes must format to one line as the ASCII file has it: the
// station, one line feed at the end, N pairs, and one loss-of-lock digit per phase, the same
// through the fast formatting and the general one.
#include "core/kvtformat2.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  if (size > 65536 || !kvtFormat2::validRecords(bytes, static_cast<int>(size))) return 0;
  for (size_t at = 0; at < size; at += static_cast<size_t>(kvtFormat2::length(bytes + at))) {
    const char* record = bytes + at;
    QByteArray line;
    kvtFormat2::appendLine(record, line);
    if (line.isEmpty() || !line.endsWith('\n') || line.count('\n') != 1) __builtin_trap();
    const int n = static_cast<unsigned char>(record[6]);
    int phases = 0;
    for (int k = 0; k < n; ++k) phases += record[kvtFormat2::headerLength + k * kvtFormat2::entryLength] == 'L';
    const qsizetype lli = line.lastIndexOf(" LLI:");
    if (lli < 0 || line.size() - lli - 6 != phases) __builtin_trap();
    if (line.count(' ') != 5 + 2 * n) __builtin_trap();
    char fast[kvtFormat2::maxLineLength];
    if (const char* end = kvtFormat2::putLine(fast, record)) {
      if (QByteArray(fast, end - fast) != line) __builtin_trap();
    }
  }
  return 0;
}
