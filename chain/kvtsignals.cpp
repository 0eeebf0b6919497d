/*
 * Carries signals out of handler context through a non-blocking socket pair, so that the Qt
 * signals are emitted by slotReadable as ordinary code. The handler finds the pair only through
 * the file-level writeFd. That is set before the handlers are installed and cleared after the
 * default actions are back, so no handler writes to a closed descriptor.
 */
#include "chain/kvtsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t writeFd = -1;
const int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int signalNumber) {
  // The interrupted code may be about to read errno, which write can change.
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signalNumber);
  if (writeFd >= 0) {
    // A full socket means signals are pending already; one more byte adds nothing.
    [[maybe_unused]] const ssize_t n = ::write(writeFd, &byte, 1);
  }
  errno = savedErrno;
}

}  // namespace

kvtSignals::kvtSignals(QObject* parent) : QObject(parent) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    fds[0] = fds[1] = -1;
    return;
  }
  notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, &kvtSignals::slotReadable);
  writeFd = fds[1];

  struct sigaction action = {};
  action.sa_handler = &onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int s : handledSignals) {
    ::sigaction(s, &action, nullptr);
  }
}

kvtSignals::~kvtSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int s : handledSignals) {
    ::sigaction(s, &action, nullptr);
  }
  writeFd = -1;
  delete notifier;
  for (int& fd : fds) {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
}

void kvtSignals::slotReadable() {
  unsigned char bytes[64];
  // Reads until the socket is empty, when read returns -1 instead of blocking; signals that piled
  // up are emitted in order.
  for (;;) {
    const ssize_t n = ::read(fds[0], bytes, sizeof(bytes));
    if (n <= 0) {
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (bytes[i] == SIGHUP) {
        emit reloadRequested();
      } else {
        emit terminateRequested(bytes[i]);
      }
    }
  }
}
