// Writing the program's messages. A message is handed to a writer thread and
// written whole, in the order the messages were given, on both streams
// together, so no task ever waits for the terminal, a pipe or a file. Each
// stream buffers at most OUTPUT_BUFFER_BYTES: a message that comes while
// that is full (output nobody reads, a paused pager, a stopped terminal) is
// dropped and counted, and once half the buffer has drained one line says
// how many were lost. A stream that takes nothing holds up only its own
// messages. Nothing is buffered by stdio: a line reaches a pipe or file as
// soon as the writer has written it, which for lines that come within a
// few milliseconds of its last write is together with them, a little
// later. A failed write (a closed terminal or pipe) is ignored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vostrelin {

// What happens to a message given while its stream's buffer is full.
enum class WhenFull {
  Drop,  // dropped and counted
  Keep,  // kept all the same: the last words before the process ends
};

void write_stdout(std::string_view message, WhenFull when_full = WhenFull::Drop);
void write_stderr(std::string_view message, WhenFull when_full = WhenFull::Drop);

// Bytes of messages one stream holds while its output does not take them.
inline constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 20;

// The line written where messages were dropped, once the stream takes them
// again.
std::string dropped_messages_line(uint64_t dropped);

// Something shown in place on standard output (the byte counters): its text
// is made by `text` when the redraw is written, so a redraw shows the
// latest state. `queued` is set while a redraw of it is queued and its text
// not made yet, so a change made then will be shown by that redraw.
struct Redraw {
  std::function<std::string()> text;
  std::atomic<bool> queued{false};
};

// Asks for a redraw of `status` on standard output; an ask that comes while
// one is queued makes no second one. A redraw is written at once when the
// last one is older than REDRAW_INTERVAL_MS, else that long after it, and
// never after a message given later, so it keeps its place among the lines.
void redraw_stdout(const std::shared_ptr<Redraw>& status);
inline constexpr int REDRAW_INTERVAL_MS = 100;

// Waits until everything given so far, queued redraws included, is written
// or its write has failed; then says how many messages were dropped, if
// any.
void flush_output();

// The process ends: flushes as flush_output() does, but waits no longer
// than EXIT_FLUSH_LIMIT from its first call, however many calls follow (the
// one made at exit included), so that output nobody reads never keeps the
// process from ending. What has not been written by then is dropped.
void flush_output_at_exit();
inline constexpr std::chrono::milliseconds EXIT_FLUSH_LIMIT{1000};

// Colour and cursor sequences may be written to a terminal. Always true;
// the terminal test is what keeps them out of files and pipes.
inline constexpr bool ANSI_SUPPORTED = true;

// Whether standard output is a terminal, looked at anew at every call:
// descriptor 1 may be pointed elsewhere while the program runs.
bool stdout_is_terminal();

}  // namespace vostrelin
