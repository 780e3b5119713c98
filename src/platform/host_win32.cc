// windows.h first: bcrypt.h relies on its types.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "platform/text_win32.h"
#include "platform/host.h"

namespace brindle::platform {
namespace {

// Gives the system's text for an error code, or "error N" when there is none, without the trailing
// line break and spaces that would split a one-line message.
std::string SystemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD len = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = len ? std::string(text, len) : "error " + std::to_string(code);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER had the system allocate the text, so it is freed here, after
  // the copy.
  if (text) LocalFree(text);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

Result<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);  // asks for the size
  std::wstring name(size, L'\0');
  // The first call's size counts the terminator; on success this one sets size to the length
  // without it, which is what the view below uses.
  if (size == 0 || !GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return Error("GetComputerNameEx: " + SystemMessage(GetLastError()));
  }
  return Narrow(std::wstring_view(name.data(), size));
}

// A process's security descriptor already keeps other users out; same-user
// processes are not told apart here.
Error DenyInspection() { return Error("not available on Windows"); }

Error RandomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    // The call takes a 32-bit length, so large requests go in pieces: 0x18000000 bytes are served
    // as 0x10000000, then 0x8000000.
    const ULONG chunk = n > 0x10000000 ? 0x10000000 : static_cast<ULONG>(n);
    const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
      return Error(std::string("BCryptGenRandom: NTSTATUS ") + code);
    }
    out += chunk;
    n -= chunk;
  }
  return Error();
}

void LowerThreadPriority() {
  // Background mode lowers the thread's processor, disk and memory priority.
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
}

}  // namespace brindle::platform
