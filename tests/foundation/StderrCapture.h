// Captures what the process writes to standard error (the log sink) while
// the object lives, so tests can check log lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace korimo::test {

class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    std::FILE* tmp = std::tmpfile();
    file_ = ::dup(fileno(tmp));
    std::fclose(tmp);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() { finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and answers everything written meanwhile.
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    return text_;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
  std::string text_;
};

}  // namespace korimo::test
