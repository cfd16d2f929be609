#include "support/capture.h"

#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

#include "support/output.h"

namespace vostrelin::test {

CapturedStream::CapturedStream(int fd) : fd_(fd) {
  char name[] = "/tmp/vostrelin-capture-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  // The program's writer writes on its own thread: what it still holds
  // belongs to the stream as it was.
  flush_output();
  if (fd == STDOUT_FILENO) ::fflush(stdout);
  saved_ = ::dup(fd);
  ::dup2(file_, fd);
}

CapturedStream::~CapturedStream() {
  flush_output();
  if (fd_ == STDOUT_FILENO) ::fflush(stdout);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(file_);
}

std::string CapturedStream::text() const {
  flush_output();
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace vostrelin::test
