// The JSON writer behind every request body the runner sends.
//
// Written by hand because the wire form is fixed byte for byte and no library
// produces it: no white space, `<` `>` `&` U+2028 U+2029 escaped as \u sequences
// with lower-case hex, one \ufffd per byte that does not start valid UTF-8, and
// everything else (U+007F and other non-ASCII included) copied. Callers emit
// record members in their field order; string maps come out in byte order of keys.
//
// Threads: a Writer is a plain value owned by one thread; the free functions are pure.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/job.h"

namespace brindle::json {

// Appends `text` as a JSON string literal (quotes included).
void AppendString(std::string& out, std::string_view text);
// Appends `text` escaped as inside a JSON string literal, without the quotes.
void AppendEscaped(std::string& out, std::string_view text);

// A streaming writer that places the commas and colons itself.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Null();
  // An object of text members in ascending byte order of the keys.
  Writer& StringMap(const std::map<std::string, std::string>& members);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;  // a value was written at the current nesting level
  bool after_key_ = false;   // the next value completes a key:value pair
};

// Request bodies. The fetch body {"id":...}.
std::string EncodeRunnerStatus(std::string_view runnerID);
// The register/unregister body, built as a map: "hostname" sorts before "id".
std::string EncodeRunnerIdentity(std::string_view hostname, std::string_view runnerID);
// The log post body. logs == nullptr is an absent list, written as null.
std::string EncodeBatch(std::string_view executionID, const std::vector<LogEntry>* logs);
// Builds the log post body of a batch whose every entry belongs to one
// execution, an entry at a time, so that lines are encoded as they come and a
// batch is posted as it stands: Open, then Add for each message, then Close make
// the text EncodeBatch makes of the same entries.
class BatchBuilder {
 public:
  explicit BatchBuilder(std::string_view executionID);
  // Starts an empty batch in `body`.
  void Open(std::string& body) const { body += head_; }
  // Appends one entry whose message is `message` followed by `suffix` (the end
  // marker, say; empty, or starting with an ASCII byte); `first` for a batch's
  // first entry.
  void Add(std::string& body, bool first, std::string_view message,
           std::string_view suffix = {}) const;
  static void Close(std::string& body) { body += "]}"; }

  // What Open adds.
  std::size_t open_size() const { return head_.size(); }

 private:
  std::string head_;   // {"executionID":ID,"logs":[
  std::string entry_;  // {"executionID":ID,"message":"
};

}  // namespace brindle::json
