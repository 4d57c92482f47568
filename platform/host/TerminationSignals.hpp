// TerminationSignals: from TakeOver, at the very start of main, to the end of the process,
// SIGINT, SIGTERM and SIGQUIT never kill it: each is remembered and stops every attached lifetime,
// so a stop before the host listens (or after it is gone) is still an ordinary stop. Thread-safe.
#pragma once

#include "platform/host/ApplicationLifetime.hpp"

namespace Platform::Host::TerminationSignals {

// Once per process, before anything slow; later calls do nothing. Child processes start with the
// default dispositions, as exec resets caught signals.
void TakeOver();
// Whether one of the signals arrived since TakeOver.
bool Requested() noexcept;
// Stops the lifetime at once when a signal already arrived, else at the next one. A lifetime is
// a handle to shared state, so one outliving its host is harmless.
void Attach(ApplicationLifetime lifetime);

}  // namespace Platform::Host::TerminationSignals
