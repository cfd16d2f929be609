// The two live byte counts of a TCP or UDP session and their redraw in
// place on the terminal. Adders count with a plain atomic addition and then
// call print_stats(), which only asks the output's writer for a redraw: the
// redraws are coalesced there (at most one every REDRAW_INTERVAL_MS, each
// showing the counts as they are when it is written), and nobody waits for
// the terminal. No lock is taken while counting or asking.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/output.h"

namespace vostrelin::frames {

// One redraw: cursor up two lines, each line rewritten and erased to its end.
std::string stats_redraw(uint64_t to_local, uint64_t from_local);

// Made with std::make_shared: a queued redraw keeps the counters it shows.
struct ByteCounters : std::enable_shared_from_this<ByteCounters> {
  std::atomic<uint64_t> to_local{0};    // bytes delivered to the local service
  std::atomic<uint64_t> from_local{0};  // bytes taken from it

  // Has the two lines just above the cursor rewritten with the counts, at
  // the latest REDRAW_INTERVAL_MS from now. Never fails and never waits.
  void print_stats();

  // The redraw of these counts; queued by print_stats() through an aliasing
  // pointer that keeps the counters alive until it is written.
  Redraw redraw{[this] { return stats_redraw(to_local.load(), from_local.load()); }};
};

// The two counter lines as first printed, below the mode line.
std::string stats_lines(uint64_t to_local, uint64_t from_local);

}  // namespace vostrelin::frames
