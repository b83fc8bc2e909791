#include "app/interrupt_context.h"

#include <pthread.h>

#include <csignal>

namespace qv::app {
namespace {
// The interrupt from the terminal and the termination request from a service manager or `kill`
// both end the service the same way.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

InterruptContext::InterruptContext()
    : ctx_(base::Context::WithCancel(base::Context::Background())) {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this] { watch(); });
}

InterruptContext::~InterruptContext() {
  stopping_.store(true);
  // Wakes the watcher's sigwait; it sees the flag and ends.
  pthread_kill(watcher_.native_handle(), SIGINT);
  watcher_.join();
  // The stop signals stay blocked: restoring the old mask here would deliver a signal pending
  // from a burst straight to its default action.
}

void InterruptContext::watch() {
  sigset_t set = stopSignals();
  while (true) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (stopping_.load()) return;
    ctx_->Cancel();  // a second stop signal finds the context already cancelled: no effect
  }
}

}  // namespace qv::app
