// A readable byte stream: the read side of an exec attachment, or anything a test
// puts in its place.
//
// Threads: a stream is read by one thread at a time; implementations need no lock.
#pragma once

#include <cstddef>

#include "util/error.h"

namespace brindle::docker {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`. Returns the count read, 0 only at the end of
  // the stream (n > 0), or the read's error.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

}  // namespace brindle::docker
