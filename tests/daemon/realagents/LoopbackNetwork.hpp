// A network namespace of the test process's own that holds nothing but the loopback interface, so
// that the real agent programs, the daemon and everything they start reach 127.0.0.1 and nothing
// else. A namespace belongs to the thread that makes it and to what it starts afterwards: enter it
// from main, before any thread or child exists.
#pragma once

#include <optional>
#include <string>

namespace Velmorant::Tests::RealAgents {

// Empty once the process is in such a namespace; otherwise why it is not (not root, a kernel
// without network namespaces, an interface or a route that leads off the machine).
std::optional<std::string> EnterLoopbackOnlyNetwork();

// What EnterLoopbackOnlyNetwork answered at the start of main; the tests skip with it.
const std::optional<std::string>& LoopbackNetworkProblem();
void SetLoopbackNetworkProblem(std::optional<std::string> problem);

}  // namespace Velmorant::Tests::RealAgents
