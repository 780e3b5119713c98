// A stand-in python.exe for the Windows tests, where no Windows CPython can be
// had. It does what the venv executor asks of an interpreter and its pip:
//
//   python.exe -m venv [--without-pip] DIR   DIR\Scripts\python.exe and pip.exe
//                                             (copies of this program), DIR\pyvenv.cfg
//   python.exe -m pip ARGS, pip.exe ARGS      "install NAME...": "pip" and local
//                                             paths install, other names fail as
//                                             pip does offline (exit status 1)
//   python.exe -c CODE, python.exe FILE       runs a tiny subset of Python
//   python.exe --version
//
// The subset, one statement per line: import lines (ignored); print(...) with
// any number of arguments and the keywords flush= and file=sys.stderr;
// sys.stdout.write, sys.stderr.write, sys.stdout.buffer.write; .flush();
// sys.exit(N); time.sleep(SECONDS); subprocess.Popen([...]) (a program that
// inherits the standard handles; "sleep N" is this program sleeping); and
// "for NAME in range(N): STATEMENT". Expressions: string and bytes literals
// with escapes, integers, the loop variable, os.environ['X'],
// os.environ.get('X'[, DEFAULT]), os.getenv('X'), sys.stdin.read(), repr(),
// str(), TEXT * N, TEXT % VALUE (%d and %s) and TEXT + TEXT.
//
// Text written through sys.stdout and sys.stderr has its "\n" written as
// "\r\n", as CPython's text streams do on Windows; buffer.write writes bytes
// as they are. Output is unbuffered. A line it cannot run ends the program
// with exit status 1 and a message on stderr, as a SyntaxError would.
#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

// One program plays both python.exe and pip.exe: wmain looks at its own file name first and then
// at the arguments to choose between Pip, Venv and running a script. The Interpreter builds no
// syntax tree. Run cuts the script into lines, Statement carries each out while reading it, and
// the expression methods return values as they move a shared cursor along the line. An error or
// sys.exit leaves as a thrown Exit, which Run turns into the exit status. Text is UTF-8 inside and
// becomes UTF-16 only for Windows calls.
constexpr const char* kVersion = "3.11.2";

// The first call measures and the second fills a string of exactly that size. Passing the length
// instead of -1 keeps a terminator out of the result. Empty text returns early because the API
// treats a length of 0 as an error.
std::wstring Widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The reverse of Widen, with the same measuring call and the same early return for empty text.
std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring OwnPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A buffer that is too small is filled and its full size returned, so only a smaller n means
    // the path is whole. A path of 300 units does not fit in 260 and is read again with 520.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// C:\py\python.exe gives C:\py. Without a separator find_last_of returns npos and the whole path
// comes back.
std::wstring DirOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

void WriteRaw(DWORD which, std::string_view bytes) {
  const HANDLE h = GetStdHandle(which);
  // WriteFile may take only a part, so what it took is dropped and the rest tried again. A failed
  // write, such as to a pipe whose reader has gone, ends the output without an error and the
  // script goes on.
  while (!bytes.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr)) return;
    bytes.remove_prefix(done);
  }
}

// A text stream's write: "\n" becomes "\r\n".
void WriteText(DWORD which, std::string_view text) {
  // Translated as a whole first, so that a text is not written piece by piece. A "\r" already
  // before "\n" is kept: "a\r\n" becomes "a\r\r\n".
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  WriteRaw(which, out);
}

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = Widen(name);
  // Cleared so that an older ERROR_ENVVAR_NOT_FOUND is not taken for the answer of the next call,
  // where a size of 0 needs the error code to tell an unset variable from an empty one.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  // The measuring call counts the terminator and this one does not: for "abc" they return 4 and 3,
  // and the resize cuts off the spare null.
  size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(size);
  return Narrow(value);
}

// How a script ends early: sys.exit, or an error with its message.
struct Exit {
  int code;
  std::string message;  // for stderr; empty for sys.exit
};

using Value = std::variant<std::string, long long>;

std::string Str(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return std::to_string(std::get<long long>(v));
}

// Converts nothing: the text "3" from an environment variable is a TypeError here, which ends the
// script with status 1.
long long Int(const Value& v) {
  if (const auto* i = std::get_if<long long>(&v)) return *i;
  throw Exit{1, "TypeError: an integer is required"};
}

std::string Repr(const Value& v) {
  if (std::holds_alternative<long long>(v)) return Str(v);
  std::string out = "'";
  // Read as unsigned, or the bytes of a UTF-8 character could be negative and pass for control
  // characters below. As it is they are copied unchanged, while an escape byte becomes \x1b.
  for (unsigned char c : std::get<std::string>(v)) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "'";
}

// text_ and pos_ are a cursor into the statement being run, shared by the methods below: each
// consumes what it recognises and leaves the cursor behind it. line_ serves only error messages,
// and vars_ lives on from line to line.
class Interpreter {
 public:
  Interpreter() {
    // Plain variables, so that flush=True is read by Expression without a case of its own.
    vars_["True"] = 1;
    vars_["False"] = 0;
  }

  // Runs the whole script; the exit status.
  int Run(const std::string& code) {
    std::size_t start = 0;
    int line_no = 0;
    try {
      // With <=, the position just past the last character is still a valid, empty line. For
      // "a\nb" start goes 0, 2 and then 4, which is past the size of 3 and ends the loop. Lines
      // run as they are reached, so output from before a faulty line has already been written.
      while (start <= code.size()) {
        std::size_t end = code.find('\n', start);
        if (end == std::string::npos) end = code.size();
        // Statement keeps only a view of this string, so it has to live until the call returns.
        std::string line = code.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++line_no;
        line_ = line_no;
        Statement(line);
        start = end + 1;
      }
    } catch (const Exit& e) {
      // sys.exit brings an empty message and so prints nothing.
      if (!e.message.empty()) WriteText(STD_ERROR_HANDLE, e.message + "\n");
      return e.code;
    }
    return 0;
  }

 private:
  [[noreturn]] void Fail(const std::string& why) const {
    throw Exit{1, "stand-in python: line " + std::to_string(line_) + ": " + why};
  }

  void Statement(std::string_view line) {
    // The cursor is reset to whatever text is given, which lets a for loop run its body through
    // this same method.
    text_ = line;
    pos_ = 0;
    Blank();
    if (AtEnd() || Peek() == '#') return;
    if (Word("import") || Word("from")) return;
    if (Word("for")) {
      const std::string name = Name();
      if (!Word("in") || !Keyword("range(")) Fail("for needs \"in range(N):\"");
      const long long n = Int(Expression());
      Expect(")");
      Expect(":");
      // Kept in a local because each nested Statement overwrites text_ and pos_. For "for i in
      // range(2): print(i)" the body " print(i)" runs with i as 0 and then 1.
      const std::string_view body = text_.substr(pos_);
      for (long long i = 0; i < n; ++i) {
        vars_[name] = i;
        Statement(body);
      }
      // The nested call has already checked the end of the line. With a count of 0 or less the
      // body is not read at all.
      return;
    }
    if (Keyword("print(")) {
      // Collected first and written after the closing parenthesis, so file=sys.stderr works in any
      // position and an error in a later argument prints nothing.
      std::string out;
      bool first = true;
      DWORD stream = STD_OUTPUT_HANDLE;
      while (!Keyword(")")) {
        if (!first) Expect(",");
        Blank();
        if (Keyword("flush=")) {
          // Evaluated only to move the cursor past the value; output is unbuffered anyway.
          Expression();
        } else if (Keyword("file=")) {
          if (Keyword("sys.stderr")) {
            stream = STD_ERROR_HANDLE;
          } else if (!Keyword("sys.stdout")) {
            Fail("print to an unknown file");
          }
        } else {
          if (!first && !out.empty()) out.push_back(' ');
          out += Str(Expression());
        }
        first = false;
      }
      WriteText(stream, out + "\n");
    } else if (Keyword("sys.stdout.buffer.write(")) {
      WriteRaw(STD_OUTPUT_HANDLE, Str(Expression()));
      Expect(")");
    } else if (Keyword("sys.stdout.write(")) {
      WriteText(STD_OUTPUT_HANDLE, Str(Expression()));
      Expect(")");
    } else if (Keyword("sys.stderr.write(")) {
      WriteText(STD_ERROR_HANDLE, Str(Expression()));
      Expect(")");
    } else if (Keyword("sys.stdout.flush()") || Keyword("sys.stderr.flush()")) {
      // Output is unbuffered.
    } else if (Keyword("sys.exit(")) {
      // For sys.exit() the Keyword test itself consumes the parenthesis and the status is 0. The
      // throw also leaves any for loops around it.
      const long long code = Keyword(")") ? 0 : Int(Expression());
      throw Exit{static_cast<int>(code), ""};
    } else if (Keyword("time.sleep(")) {
      const long long seconds = Int(Expression());
      Expect(")");
      // Whole seconds only, as numbers here are integers: 2 becomes 2000 ms.
      Sleep(static_cast<DWORD>(seconds * 1000));
    } else if (Keyword("subprocess.Popen([")) {
      std::vector<std::string> argv;
      while (!Keyword("])")) {
        if (!argv.empty()) Expect(",");
        argv.push_back(Str(Expression()));
      }
      Spawn(argv);
    } else {
      Fail("cannot run: " + std::string(line));
    }
    Blank();
    // A statement must use up its line except for a comment. The check comes after the statement
    // has run, so "print(1) x" prints 1 and then fails.
    if (!AtEnd() && Peek() != '#') Fail("unexpected text: " + std::string(text_.substr(pos_)));
  }

  // A program that keeps this one's standard handles.
  void Spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) Fail("Popen needs a program");
    std::wstring application;
    std::wstring command;
    // Run by this same program, so no sleep program is needed: ["sleep", "30"] becomes "PATH" -c
    // "time.sleep(30)", with PATH standing for its own path.
    if (argv[0] == "sleep" && argv.size() == 2) {
      application = OwnPath();
      command = L"\"" + application + L"\" -c \"time.sleep(" + Widen(argv[1]) + L")\"";
    } else {
      // Quoted so that a blank inside an argument does not split it. With application left empty,
      // CreateProcessW takes the program from the first part of the command line.
      for (const std::string& a : argv) command += L"\"" + Widen(a) + L"\" ";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // Naming the handles in si is not enough: the child can use only those marked inheritable. It
    // then holds an output pipe open for as long as it runs, even after this program has ended.
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), command.data(),
                        nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      throw Exit{1, "FileNotFoundError: " + argv[0]};
    }
    // Closing these handles does not end the child. Nothing waits for it, so the script goes on
    // beside it.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }

  // The lowest level of precedence: both sides are read by Term and joined as text. In 'a' + 'b' *
  // 2 the second Term returns "bb", so the result is "abb".
  Value Expression() {
    Value v = Term();
    for (;;) {
      Blank();
      if (Keyword("+")) {
        v = Str(v) + Str(Term());
      } else {
        return v;
      }
    }
  }

  // * and % share one level and apply from left to right: '%d' % 5 * 2 is formatted to "5" first
  // and then repeated to "55". A count of 0 or less gives an empty text.
  Value Term() {
    Value v = Primary();
    for (;;) {
      Blank();
      if (Keyword("*")) {
        const long long n = Int(Primary());
        std::string out;
        for (long long i = 0; i < n; ++i) out += Str(v);
        v = out;
      } else if (Keyword("%")) {
        v = Format(Str(v), Primary());
      } else {
        return v;
      }
    }
  }

  // Takes one value, not a tuple, and puts it in for %d and %s alike; %% gives a single %. '5%% of
  // %d' % 8 gives "5% of 8". Another letter after % is copied together with it, as is a % at the
  // very end.
  static std::string Format(const std::string& format, const Value& arg) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format[i] == '%' && i + 1 < format.size()) {
        const char f = format[++i];
        if (f == 'd' || f == 's') {
          out += Str(arg);
          continue;
        }
        if (f == '%') {
          out.push_back('%');
          continue;
        }
        out.push_back('%');
      }
      out.push_back(format[i]);
    }
    return out;
  }

  Value Primary() {
    Blank();
    if (AtEnd()) Fail("an expression is missing");
    const char c = Peek();
    if (c == '\'' || c == '"') return Literal();
    // The quote must follow directly, so a variable whose name starts with b is still read as a
    // name. The prefix is then dropped: bytes and text share the string form of Value.
    if (c == 'b' && pos_ + 1 < text_.size() &&
        (text_[pos_ + 1] == '\'' || text_[pos_ + 1] == '"')) {
      ++pos_;
      return Literal();
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      std::size_t end = pos_ + 1;
      while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
      const long long n = std::stoll(std::string(text_.substr(pos_, end - pos_)));
      pos_ = end;
      return n;
    }
    if (Keyword("(")) {
      Value v = Expression();
      Expect(")");
      return v;
    }
    if (Keyword("os.environ[")) {
      const std::string name = Str(Expression());
      Expect("]");
      const auto value = GetEnv(name);
      if (!value) throw Exit{1, "KeyError: '" + name + "'"};
      return *value;
    }
    if (Keyword("os.environ.get(") || Keyword("os.getenv(")) {
      const std::string name = Str(Expression());
      // Value has no null, so the text "None" takes its place, which is what print would show for
      // it.
      Value fallback = std::string("None");
      if (Keyword(",")) fallback = Expression();
      Expect(")");
      // Looked up after the fallback has been read, since the cursor has to pass the default even
      // when the variable is set.
      const auto value = GetEnv(name);
      return value ? Value(*value) : fallback;
    }
    if (Keyword("sys.stdin.read()")) {
      std::string in;
      char buf[4096];
      DWORD n = 0;
      // Reads until the end of the input. On a pipe that means until the writing ends are closed,
      // when ReadFile fails and the loop stops.
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
        in.append(buf, n);
      }
      return in;
    }
    if (Keyword("repr(")) {
      Value v = Expression();
      Expect(")");
      return Repr(v);
    }
    if (Keyword("str(")) {
      Value v = Expression();
      Expect(")");
      return Str(v);
    }
    // Has to come last: Name stops at a dot, so os.environ would otherwise be read as the variable
    // os.
    const std::string name = Name();
    auto it = vars_.find(name);
    if (it == vars_.end()) throw Exit{1, "NameError: name '" + name + "' is not defined"};
    return it->second;
  }

  std::string Literal() {
    // pos_ stands on the opening quote, and only the same kind closes the literal, so the other
    // kind can appear inside unescaped.
    const char quote = text_[pos_++];
    std::string out;
    while (!AtEnd() && Peek() != quote) {
      char c = text_[pos_++];
      if (c == '\\' && !AtEnd()) {
        c = text_[pos_++];
        switch (c) {
          case 'n':
            c = '\n';
            break;
          case 'r':
            c = '\r';
            break;
          case 't':
            c = '\t';
            break;
          case '0':
            c = '\0';
            break;
          default:
            break;  // \\ \' \" stand for themselves
        }
      }
      out.push_back(c);
    }
    // Also reached when a backslash hides the closing quote: in 'a\' the last quote is part of the
    // text.
    if (AtEnd()) Fail("unterminated string");
    ++pos_;
    return out;
  }

  std::string Name() {
    Blank();
    const std::size_t start = pos_;
    while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_')) ++pos_;
    if (pos_ == start) Fail("a name is missing at: " + std::string(text_.substr(pos_)));
    return std::string(text_.substr(start, pos_ - start));
  }

  // The word and a blank after it (or the end of the line).
  bool Word(std::string_view word) {
    Blank();
    if (text_.substr(pos_, word.size()) != word) return false;
    // The character behind the word is checked so that a longer name such as "format" does not
    // begin a for loop.
    const std::size_t after = pos_ + word.size();
    if (after < text_.size() && text_[after] != ' ') return false;
    pos_ = after;
    return true;
  }

  // Moves the cursor past `text` on a match and otherwise past blanks only, so callers can try one
  // spelling after another. What follows is not checked, which is why callers include the
  // parenthesis or equals sign.
  bool Keyword(std::string_view text) {
    Blank();
    if (text_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }

  void Expect(std::string_view text) {
    if (!Keyword(text))
      Fail("expected " + std::string(text) + " at: " + std::string(text_.substr(pos_)));
  }

  void Blank() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Valid only while AtEnd is false; the callers test that first.
  char Peek() const { return text_[pos_]; }

  // A view into the line held by Run, or into the part of it that forms a loop body. It owns
  // nothing.
  std::string_view text_;
  // Never beyond the size of text_, because each advance follows a match or an AtEnd test. substr
  // would throw past that point.
  std::size_t pos_ = 0;
  int line_ = 0;
  // A loop variable stays here with its last value after the loop, as in Python.
  std::map<std::string, Value> vars_;
};

bool CopySelf(const std::wstring& to) {
  // FALSE allows an existing file to be replaced, so a venv can be made again in the same
  // directory.
  return CopyFileW(OwnPath().c_str(), to.c_str(), FALSE) != 0;
}

int Venv(const std::vector<std::string>& args) {
  std::string dir;
  for (const std::string& a : args) {
    // Options are skipped, and of several other arguments the last one is the directory.
    if (a.rfind("--", 0) != 0) dir = a;
  }
  if (dir.empty()) {
    WriteText(STD_ERROR_HANDLE, "usage: venv [--without-pip] ENV_DIR\n");
    return 2;
  }
  const std::wstring root = Widen(dir);
  // Parents come before their children, because CreateDirectoryW makes one level at a time. The
  // directory above root must exist already; those in the list may.
  for (const std::wstring& d :
       {root, root + L"\\Scripts", root + L"\\Lib", root + L"\\Lib\\site-packages"}) {
    if (!CreateDirectoryW(d.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      WriteText(STD_ERROR_HANDLE, "Error: cannot create " + Narrow(d) + "\n");
      return 1;
    }
  }
  // The copy named pip.exe acts as pip because wmain looks at the file name. It is made with
  // --without-pip as well.
  if (!CopySelf(root + L"\\Scripts\\python.exe") || !CopySelf(root + L"\\Scripts\\pip.exe")) {
    WriteText(STD_ERROR_HANDLE, "Error: cannot copy the interpreter into " + dir + "\n");
    return 1;
  }
  const std::string cfg = "home = " + Narrow(DirOf(OwnPath())) +
                          "\r\ninclude-system-site-packages = false\r\nversion = " + kVersion +
                          "\r\n";
  const HANDLE f = CreateFileW((root + L"\\pyvenv.cfg").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  DWORD done = 0;
  WriteFile(f, cfg.data(), static_cast<DWORD>(cfg.size()), &done, nullptr);
  CloseHandle(f);
  return 0;
}

int Pip(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--version") {
    WriteText(STD_OUTPUT_HANDLE, std::string("pip 23.0.1 (python 3.11)\n"));
    return 0;
  }
  if (args.empty() || args[0] != "install") {
    WriteText(STD_ERROR_HANDLE,
              "ERROR: unknown command \"" + (args.empty() ? "" : args[0]) + "\"\n");
    return 1;
  }
  // Stops at the first name that cannot be installed, after those before it have been reported as
  // installed. Success is only the message and the status: nothing is put into site-packages.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    // Only the option itself is skipped; a value after it is judged like a name.
    if (name.rfind("-", 0) == 0) continue;
    if (name == "pip" || name == "setuptools") {
      WriteText(STD_OUTPUT_HANDLE, "Requirement already satisfied: " + name + "\n");
    } else if (GetFileAttributesW(Widen(name).c_str()) != INVALID_FILE_ATTRIBUTES) {
      WriteText(STD_OUTPUT_HANDLE,
                "Processing " + name + "\nSuccessfully installed " + name + "\n");
    } else {
      WriteText(STD_ERROR_HANDLE,
                "ERROR: Could not find a version that satisfies the requirement " + name +
                    " (from versions: none)\nERROR: No matching distribution found for " + name +
                    "\n");
      return 1;
    }
  }
  return 0;
}

// *ok tells a file that cannot be opened from an empty one, as both return an empty string.
std::string ReadWholeFile(const std::string& path, bool* ok) {
  std::string out;
  const HANDLE f = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  *ok = f != INVALID_HANDLE_VALUE;
  if (!*ok) return out;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(f);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  std::wstring self = OwnPath();
  self = self.substr(self.find_last_of(L"\\/") + 1);
  // Windows ignores case in file names, so PIP.EXE has to match too. The prefix test below also
  // accepts a name like pip3.exe.
  for (wchar_t& c : self) c = static_cast<wchar_t>(towlower(c));
  if (self.rfind(L"pip", 0) == 0) return Pip(args);

  if (args.empty()) {
    WriteText(STD_ERROR_HANDLE, "stand-in python: no interactive mode\n");
    return 2;
  }
  if (args[0] == "--version" || args[0] == "-V") {
    WriteText(STD_OUTPUT_HANDLE, std::string("Python ") + kVersion + "\n");
    return 0;
  }
  if (args[0] == "-m" && args.size() >= 2) {
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (args[1] == "venv") return Venv(rest);
    if (args[1] == "pip") return Pip(rest);
    WriteText(STD_ERROR_HANDLE, "No module named " + args[1] + "\n");
    return 1;
  }
  // Arguments after the code are ignored, as are those after a script's path below.
  if (args[0] == "-c" && args.size() >= 2) return Interpreter().Run(args[1]);
  // Whatever was not recognised above is taken as the path of a script, so an unknown option ends
  // as a file that cannot be opened, with status 2.
  bool ok = false;
  const std::string code = ReadWholeFile(args[0], &ok);
  if (!ok) {
    WriteText(STD_ERROR_HANDLE,
              "can't open file '" + args[0] + "': [Errno 2] No such file or directory\n");
    return 2;
  }
  return Interpreter().Run(code);
}
