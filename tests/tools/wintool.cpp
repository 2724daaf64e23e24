// A small helper for the Windows end-to-end run under wine: what the Python harness on
// the host cannot do to a Windows file, it asks of this program.
//
//   wintool attr PATH           prints the attribute word, as 0x%X
//   wintool attr PATH WORD      sets the attribute word, then prints it
//   wintool errtext CODE...     prints the system's text for each error code, each text
//                               as the system gives it and followed by a NUL byte
//   wintool run PROGRAM ARG...  runs PROGRAM with the arguments and answers its status;
//                               for every NIBLO_WINENV_NAME=value in the environment,
//                               NAME is set to value first (NIBLO_WINENV_UNSET_NAME
//                               removes NAME). Wine fills TEMP and TMP from its own
//                               registry, so a case that sets them goes through here.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

int attr(int argc, wchar_t** argv) {
  if (argc == 4) {
    const auto word = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 0));
    if (!SetFileAttributesW(argv[2], word)) {
      std::fprintf(stderr, "cannot set attributes: error %lu\n", GetLastError());
      return 1;
    }
  }
  const DWORD a = GetFileAttributesW(argv[2]);
  if (a == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "cannot read attributes: error %lu\n", GetLastError());
    return 1;
  }
  std::printf("0x%lX\n", a);
  return 0;
}

int errtext(int argc, wchar_t** argv) {
  for (int i = 2; i < argc; ++i) {
    const auto code = static_cast<DWORD>(std::wcstoul(argv[i], nullptr, 0));
    char buf[1024];
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, buf, sizeof buf, nullptr);
    std::fwrite(buf, 1, n, stdout);
    std::fputc('\0', stdout);
  }
  return 0;
}

// One argument quoted so that the C runtime's parser gives it back unchanged.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      q.append(backslashes * 2 + 1, L'\\');
    else
      q.append(backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, L'\\');
  q += L'"';
  return q;
}

int run(int argc, wchar_t** argv) {
  const std::wstring set_prefix = L"NIBLO_WINENV_";
  const std::wstring unset_prefix = L"NIBLO_WINENV_UNSET_";
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* v = block; *v != L'\0'; v += std::wcslen(v) + 1) {
    const std::wstring entry = v;
    const std::size_t eq = entry.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    const std::wstring name = entry.substr(0, eq);
    if (name.rfind(unset_prefix, 0) == 0) {
      SetEnvironmentVariableW(name.substr(unset_prefix.size()).c_str(), nullptr);
    } else if (name.rfind(set_prefix, 0) == 0) {
      SetEnvironmentVariableW(name.substr(set_prefix.size()).c_str(), entry.c_str() + eq + 1);
    }
  }
  FreeEnvironmentStringsW(block);

  std::wstring line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) line += L' ';
    line += quoted(argv[i]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::fprintf(stderr, "cannot start the program: error %lu\n", GetLastError());
    return 125;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) {
    std::fprintf(stderr, "usage: wintool attr|errtext|run ...\n");
    return 2;
  }
  const std::wstring what = argv[1];
  if (what == L"attr" && (argc == 3 || argc == 4)) return attr(argc, argv);
  if (what == L"errtext") return errtext(argc, argv);
  if (what == L"run") return run(argc, argv);
  std::fprintf(stderr, "usage: wintool attr|errtext|run ...\n");
  return 2;
}
