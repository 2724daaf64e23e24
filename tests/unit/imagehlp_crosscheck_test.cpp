// The image checksum against the system's own: imagehlp's CheckSumMappedFile, run on real
// PE files (this test program, the system's DLLs, 64-bit and, where the system has them,
// 32-bit, and any named in NIBLO_PE_SAMPLES), must give the value calc_chsum computes for the same
// bytes. Windows only.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// imagehlp.h needs the declarations of windows.h first.
#include <imagehlp.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "checksum/chsum.hpp"

namespace niblo {
namespace {

using bytes = std::vector<unsigned char>;

std::wstring system_dir(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  const UINT n = get(buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(buf, n);
}

std::wstring own_program() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(buf, n);
}

bool read_whole(const std::wstring& path, bytes& out) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  bool ok = ::GetFileSizeEx(h, &size) != FALSE && size.QuadPart > 0 &&
            size.QuadPart < (LONGLONG{1} << 30);
  if (ok) {
    out.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    ok = ::ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, nullptr) != FALSE &&
         got == out.size();
  }
  ::CloseHandle(h);
  return ok;
}

bool write_whole(const std::string& path, const bytes& data) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  const bool ok = ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr) &&
                  done == data.size();
  return ::CloseHandle(h) && ok;
}

// CheckSumMappedFile on a mapped view of the bytes; false when it finds no NT headers.
bool system_checksum(const std::string& path, std::uint32_t& sum) {
  HANDLE f = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  HANDLE m = ::CreateFileMappingW(f, nullptr, PAGE_READONLY, 0, 0, nullptr);
  bool ok = false;
  if (m != nullptr) {
    void* view = ::MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
    if (view != nullptr) {
      LARGE_INTEGER size;
      DWORD header = 0;
      DWORD computed = 0;
      ok = ::GetFileSizeEx(f, &size) &&
           ::CheckSumMappedFile(view, static_cast<DWORD>(size.QuadPart), &header, &computed) !=
               nullptr;
      sum = computed;
      ::UnmapViewOfFile(view);
    }
    ::CloseHandle(m);
  }
  ::CloseHandle(f);
  return ok;
}

std::uint32_t field_offset(const bytes& image) {
  const std::uint32_t lfanew = image[0x3C] | (image[0x3D] << 8) | (image[0x3E] << 16) |
                               (static_cast<std::uint32_t>(image[0x3F]) << 24);
  return lfanew + static_cast<std::uint32_t>(chsum_field_offset);
}

class ImagehlpCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[MAX_PATH];
    const DWORD n = ::GetTempPathA(MAX_PATH, dir);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    char name[MAX_PATH];
    ASSERT_NE(::GetTempFileNameA(dir, "nib", 0, name), 0u);
    work_ = name;
  }
  void TearDown() override {
    if (!work_.empty()) ::DeleteFileA(work_.c_str());
  }
  std::string work_;
};

TEST_F(ImagehlpCrossCheck, CalcChsumAgreesWithCheckSumMappedFile) {
  // Each image, and whether it must be there (the system's own DLLs differ by version).
  std::vector<std::pair<std::wstring, bool>> files = {{own_program(), true}};
  // The 64-bit system directory holds PE32+ images; the 32-bit one (SysWOW64) PE32 images.
  const std::wstring dirs[] = {system_dir(::GetSystemDirectoryW),
                               system_dir(::GetSystemWow64DirectoryW)};
  for (const std::wstring& dir : dirs) {
    if (dir.empty()) continue;
    for (const wchar_t* name : {L"\\kernel32.dll", L"\\ntdll.dll", L"\\user32.dll",
                                L"\\imagehlp.dll", L"\\msvcrt.dll", L"\\shell32.dll"}) {
      files.emplace_back(dir + name, false);
    }
  }
  // More images may be named in NIBLO_PE_SAMPLES, separated by "|".
  if (const char* more = std::getenv("NIBLO_PE_SAMPLES")) {
    std::string list = more;
    for (std::size_t start = 0; start < list.size();) {
      std::size_t end = list.find('|', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) {
        files.emplace_back(std::wstring(list.begin() + static_cast<std::ptrdiff_t>(start),
                                        list.begin() + static_cast<std::ptrdiff_t>(end)),
                           true);
      }
      start = end + 1;
    }
  }
  int checked = 0;
  for (const auto& [file, required] : files) {
    SCOPED_TRACE(std::string(file.begin(), file.end()));
    bytes image;
    if (!read_whole(file, image) || image.size() < 0x40) {
      EXPECT_FALSE(required) << "cannot read the image";
      continue;
    }
    // The system's function reads whole words; an odd image is given its last word whole.
    if (image.size() % 2 != 0) image.push_back(0);
    const std::uint32_t field = field_offset(image);
    ASSERT_LT(field + 4, image.size());

    // The image as it is; with a stale value in its field, which both sides leave out;
    // and behind three bytes of other data, where the words start at the image.
    bytes stale = image;
    for (std::uint32_t i = 0; i < 4; ++i) stale[field + i] = static_cast<unsigned char>(0xA5 + i);
    struct variant {
      const char* what;
      const bytes* data;
      std::int64_t stub;
    } variants[] = {{"as it is", &image, 0},
                    {"with a stale field", &stale, 0},
                    {"behind other data", &image, 3}};
    for (const variant& v : variants) {
      SCOPED_TRACE(v.what);
      ASSERT_TRUE(write_whole(work_, *v.data));
      std::uint32_t want = 0;
      ASSERT_TRUE(system_checksum(work_, want));
      if (v.stub != 0) {
        bytes shifted(static_cast<std::size_t>(v.stub), 0x4D);
        shifted.insert(shifted.end(), v.data->begin(), v.data->end());
        ASSERT_TRUE(write_whole(work_, shifted));
      }
      std::uint32_t got = 0;
      ASSERT_TRUE(calc_chsum(v.stub, work_, got).ok());
      EXPECT_EQ(got, want);
    }
    ++checked;
  }
  // The test program itself at least, and the system's DLLs on any real system.
  EXPECT_GE(checked, 2);
}

}  // namespace
}  // namespace niblo

#endif  // _WIN32
