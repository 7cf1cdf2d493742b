// Where a peer connection's streaming threads run. A data channel moves each ~1200-byte packet
// through four or five of webrtcbin's threads (data channel source, SCTP encoder, DTLS encoder,
// the ICE receiver and its queue), so every packet costs several thread wake-ups. Spread over the
// machine's cores, each wake-up is a cross-core interrupt, and on a virtual machine an expensive
// one; kept on one core, and in the batch scheduling class (no preemption on wake-up), the threads
// hand packets over in runs and the sender needs about half the CPU time for the same transfer.
//
// Threads: nextConnectionCpu on any thread; placeCurrentThread and releaseCurrentThread act on
// the thread that calls them (GStreamer calls them from each streaming thread as it starts and
// ends).
#pragma once

#include <optional>
#include <vector>

namespace tvx {

// The CPUs this process may run on, as they were on first use (a placed thread sees only its own).
const std::vector<int>& allowedCpus();

// The CPU for the next connection's streaming threads, taking the allowed CPUs in turn so that
// several recipients share the cores; nothing when only one CPU is allowed.
std::optional<int> nextConnectionCpu();

// Keeps the calling thread on `cpu` and in the batch scheduling class. False when the system
// refused either (the thread then runs as before).
bool placeCurrentThread(int cpu);

// Gives the calling thread back every allowed CPU and the normal scheduling class: GStreamer's
// threads return to a pool and may serve another connection or element next.
void releaseCurrentThread();

}  // namespace tvx
