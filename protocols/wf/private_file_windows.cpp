// Windows twin of private_file_posix.cpp. "Nobody but its owner" is read from the file's access
// list: every entry that grants reading or writing its data must name the owner, or the
// system account or the administrators, who can take any file anyway (as root can on Linux).
#include <windows.h>
// clang-format off
#include <aclapi.h>
// clang-format on

#include <string>

#include "protocols/wf/private_file.h"

namespace wf {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string errorText(DWORD code) {
  char* text = nullptr;
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

bool trusted(PSID sid, PSID owner) {
  return (owner && EqualSid(sid, owner)) || IsWellKnownSid(sid, WinLocalSystemSid) ||
         IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// Why the access list lets someone else at the data, or empty when it does not.
std::string othersAllowed(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                   nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return "cannot read its permissions: " + errorText(rc);
  std::string why;
  constexpr ACCESS_MASK data_access = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_READ |
                                      GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;
  if (!dacl) {
    why = "it has no access list, so everyone may use it (owner only wanted)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(ace);
      if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for files created inside, not this one
      if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        why = "its access list has entries of an unchecked kind (owner only wanted)";
        break;
      }
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & data_access) && !trusted(reinterpret_cast<PSID>(&allowed->SidStart), owner))
        why = "its access list lets others at it (owner only wanted)";
    }
  }
  LocalFree(sd);
  return why;
}

}  // namespace

private_file_status read_private_file(const std::string& path, size_t max_bytes, std::string& text,
                                      std::string& error) {
  // The link itself is opened, not what it points to, and refused below.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return private_file_status::missing;
    error = "cannot open: " + errorText(code);
    return private_file_status::refused;
  }
  bool ok = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    error = "cannot stat: " + errorText(GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    error = "a symbolic link";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file) != FILE_TYPE_DISK) {
    error = "not a regular file";
  } else if (error = othersAllowed(file); error.empty()) {
    text.assign(max_bytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
      DWORD r = 0;
      if (!ReadFile(file, text.data() + got, DWORD(text.size() - got), &r, nullptr) || r == 0) break;
      got += r;
    }
    text.resize(got);
    ok = true;
  }
  CloseHandle(file);
  return ok ? private_file_status::read : private_file_status::refused;
}

}  // namespace wf
