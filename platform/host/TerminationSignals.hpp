// TerminationSignals: the process's one owner of SIGINT, SIGTERM and SIGQUIT. From TakeOver, at the
// very start of main (or the first Attach), to the end of the process, none of them kills it: each
// stops every attached lifetime, and one that comes while nothing is attached is kept for the next
// Attach, so a stop before the host listens is still an ordinary stop. Thread-safe.
#pragma once

#include "platform/host/ApplicationLifetime.hpp"

#include <cstdint>

namespace Platform::Host::TerminationSignals {

// Once per process; later calls do nothing. Child processes start with the default dispositions,
// as exec resets caught signals.
void TakeOver();
// How many of the signals have been taken in since TakeOver: each counts once it is settled whom it
// stops (the lifetimes attached then, or, with none, the next Attach), before any is told.
std::uint64_t Handled() noexcept;

// Keeps a lifetime attached until destroyed. Move-only.
class Attachment {
public:
    Attachment() = default;
    explicit Attachment(std::uint64_t id) noexcept : id_(id) {}
    Attachment(Attachment&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    Attachment& operator=(Attachment&& other) noexcept;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment();

private:
    std::uint64_t id_ = 0;
};

// Takes over when nobody did yet. Stops the lifetime at once when a signal came while nothing was
// attached, else at each signal while the attachment lives.
[[nodiscard]] Attachment Attach(ApplicationLifetime lifetime);

}  // namespace Platform::Host::TerminationSignals
