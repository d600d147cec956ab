// The Windows side of the platform layer: what its POSIX tests cannot ask there (descriptors,
// modes, owners, locales and the settings file) asked with the Windows calls instead.
#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/resolved_path.h"
#include "platform/text.h"
#include "support/temp_dir.h"

namespace nimbix::platform {
namespace {

namespace fs = std::filesystem;

const std::string kTestModule = NIMBIX_TEST_MODULE_PATH;

// Copying unit by unit works because wchar_t is a 16-bit UTF-16 unit on Windows. A failed
// conversion is recorded as a test failure, but the caller still gets a string back.
std::wstring Wide(const std::string& utf8) {
  std::u16string units;
  EXPECT_TRUE(Utf8ToUtf16(utf8, &units)) << utf8;
  return std::wstring(units.begin(), units.end());
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because bytes of a UTF-8 path can be negative as char, and
  // tolower is undefined for such values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The same file, whatever the spelling: both paths resolved and compared without case.
void ExpectSameFile(const std::string& a, const std::string& b) {
  std::string ra, rb;
  // An ASSERT in a helper ends only the helper: the failure is recorded and the calling test goes
  // on.
  ASSERT_TRUE(ResolvePath(a, &ra)) << a;
  ASSERT_TRUE(ResolvePath(b, &rb)) << b;
  EXPECT_EQ(Lower(ra), Lower(rb));
}

// A null module stands for the running executable. n leaves out the terminator and is 0 on
// failure, which gives an empty path; a path longer than the buffer would be cut off.
std::string ExecutablePath() {
  wchar_t buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  std::u16string units(buffer, buffer + n);
  std::string utf8;
  EXPECT_TRUE(Utf16ToUtf8(units, &utf8));
  return utf8;
}

// ---- Modules --------------------------------------------------------------------------------

TEST(Win32Module, LoadsLooksUpAndUnloads) {
  const std::string file_name = fs::path(kTestModule).filename().string();
  // A copy loaded by someone else would outlive the unloads below and make the last check fail, so
  // the test stops here in that case.
  ASSERT_FALSE(FindLoadedModule(file_name, nullptr)) << "loaded before the test";
  ModuleHandle module = LoadModule(kTestModule);
  ASSERT_NE(module, nullptr);
  auto answer = reinterpret_cast<int (*)()>(ModuleSymbol(module, "NimbixTestModuleAnswer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(ModuleSymbol(module, "NoSuchSymbol"), nullptr);

  std::string full_path;
  ASSERT_TRUE(FindLoadedModule(file_name, &full_path));
  ExpectSameFile(full_path, kTestModule);
  // File names on Windows compare without regard to case.
  EXPECT_TRUE(FindLoadedModule(Lower(file_name), nullptr));

  // Windows counts the loads of a module. The second load gives the same handle and raises the
  // count to two, so the module must still be found after one unload and be gone after the other.
  ModuleHandle again = LoadModule(full_path);
  EXPECT_EQ(again, module);
  UnloadModule(again);
  EXPECT_TRUE(FindLoadedModule(file_name, nullptr));
  UnloadModule(module);
  EXPECT_FALSE(FindLoadedModule(file_name, nullptr));
}

TEST(Win32Module, FailuresGiveNull) {
  test::TempDir dir;
  const std::string not_a_module = dir.Write("fake.dll", "this is not a PE file");
  for (const std::string& path :
       {std::string(), dir.File("missing.dll"), not_a_module, dir.path()}) {
    EXPECT_EQ(LoadModule(path), nullptr) << path;
  }
}

TEST(Win32Module, FindsLoadedSystemModules) {
  std::string kernel;
  ASSERT_TRUE(FindLoadedModule("kernel32.dll", &kernel));
  // Lowered first because the system may report the name in capitals.
  EXPECT_EQ(Lower(fs::path(kernel).filename().string()), "kernel32.dll");
  EXPECT_TRUE(PathExists(kernel)) << kernel;
  std::string untouched = "untouched";
  // A name must match the whole file name: neither a tail such as "ernel32.dll" nor a name with a
  // folder in front is enough. The misses share one string, which shows that none of them wrote to
  // it.
  for (const char* name : {"", "ernel32.dll", "nimbix-not-loaded.dll", "system32\\kernel32.dll"}) {
    EXPECT_FALSE(FindLoadedModule(name, &untouched)) << name;
  }
  EXPECT_EQ(untouched, "untouched");
}

TEST(Win32Module, OwnPathIsTheExecutableOrTheDll) {
  ExpectSameFile(OwnModulePath(), ExecutablePath());
  ModuleHandle module = LoadModule(kTestModule);
  ASSERT_NE(module, nullptr);
  // This function runs inside the DLL and asks the DLL's own copy of OwnModulePath, while the
  // direct call above answers for the executable.
  auto own_path =
      reinterpret_cast<int (*)(char*, int)>(ModuleSymbol(module, "NimbixTestModuleOwnPath"));
  ASSERT_NE(own_path, nullptr);
  char path[MAX_PATH * 4];
  // The function returns -1 when the path is empty or does not fit with its terminator, so a
  // positive result means that path holds a complete string.
  ASSERT_GT(own_path(path, sizeof path), 0);
  ExpectSameFile(path, kTestModule);
  UnloadModule(module);
}

TEST(Win32Module, FileNamesAreDllNames) {
  // The ending is added unless the name already has it in upper or lower case: "x.so" becomes
  // "x.so.dll", while ".DLL" stays as it was written.
  const std::pair<const char*, const char*> kCases[] = {
      {"lingua64", "lingua64.dll"},
      {"lingua64.dll", "lingua64.dll"},
      {"Tavrixbase64.DLL", "Tavrixbase64.DLL"},
      {"x.so", "x.so.dll"},
  };
  for (const auto& [base, file] : kCases) {
    EXPECT_EQ(ModuleFileName(base), file) << base;
  }
}

// A file and its folder with chosen access entries for the trust check. Wine keeps a file's
// DACL as its Unix mode: the owner, SYSTEM and Everyone get entries, and Everyone's write
// rights are the "others" write bit, so these cases mean the same there.
class Win32Trust : public testing::Test {
 protected:
  // Replaces the DACL of path with the SDDL form `dacl` ("D:P(...)"); false when refused.
  static bool SetDacl(const std::string& path, const wchar_t* dacl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(dacl, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
      return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    // acl points into descriptor, so descriptor may be freed only after the call below has used
    // it.
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    std::wstring wide = Wide(path);
    // The protected flag keeps entries of the parent folder from being inherited. Without it they
    // would join the chosen ones and could change the outcome of a case.
    DWORD rc = SetNamedSecurityInfoW(
        &wide[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        nullptr, nullptr, acl, nullptr);
    LocalFree(descriptor);
    return rc == ERROR_SUCCESS;
  }
  test::TempDir dir_;
};

// Both lists are protected (P) and hold only allow entries (A). SYSTEM (SY) and the owner (OW) get
// full access (FA) in both; they differ in what Everyone (WD) gets, which is read access (FR) in
// the first and full access in the second.
constexpr wchar_t kClosed[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)(A;;FR;;;WD)";
constexpr wchar_t kEveryoneWrites[] = L"D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;FA;;;WD)";

TEST_F(Win32Trust, AccessEntriesDecide) {
  struct Case {
    const char* name;
    const wchar_t* folder_dacl;
    const wchar_t* file_dacl;
    bool trusted;
  };
  // One open list is enough for a refusal. Write access to the folder counts as well, since it
  // lets someone put another file in the place of a closed one.
  const Case kCases[] = {
      {"closed", kClosed, kClosed, true},
      {"everyone_writes_file", kClosed, kEveryoneWrites, false},
      {"everyone_writes_folder", kEveryoneWrites, kClosed, false},
  };
  for (const Case& c : kCases) {
    const std::string folder = dir_.File(c.name);
    fs::create_directories(folder);
    const std::string file = dir_.Write(std::string(c.name) + "/m.dll", "module");
    ASSERT_TRUE(SetDacl(file, c.file_dacl)) << c.name;
    ASSERT_TRUE(SetDacl(folder, c.folder_dacl)) << c.name;
    EXPECT_EQ(IsTrustedModuleFile(file), c.trusted) << c.name;
    // Closes both again, so that nothing stays writable by Everyone once its case is done.
    SetDacl(file, kClosed);
    SetDacl(folder, kClosed);
  }
}

TEST_F(Win32Trust, OnlyExistingRegularFilesQualify) {
  EXPECT_FALSE(IsTrustedModuleFile(dir_.path()));
  EXPECT_FALSE(IsTrustedModuleFile(dir_.File("missing.dll")));
  EXPECT_FALSE(IsTrustedModuleFile(""));
}

// ---- Files ----------------------------------------------------------------------------------

TEST(Win32File, OpenedFilesAreNotInherited) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", "x");
  // The list is built in full before the body first runs, so both streams on f.bin are open at the
  // same time and OpenFile has to share the file with itself.
  for (std::FILE* file :
       {OpenFile(path, "rb"), OpenFile(path, "r+b"), CreateExclusiveFile(dir.File("new.bin"))}) {
    ASSERT_NE(file, nullptr);
    DWORD flags = 0;
    // Inheritance is a flag of the Windows handle, so the check goes from the stream to its
    // descriptor and on to the handle. The handle still belongs to the stream and is closed by
    // fclose.
    ASSERT_TRUE(
        GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    std::fclose(file);
  }
}

TEST(Win32File, ReadModesOpenOnlyFilesOnADisk) {
  test::TempDir dir;
  EXPECT_EQ(OpenFile(dir.path(), "rb"), nullptr);
  // NUL and CONIN$ are device names that Windows recognises without any such file in the folder,
  // so a plain open could succeed on them.
  EXPECT_EQ(OpenFile("NUL", "rb"), nullptr);
  EXPECT_EQ(OpenFile("CONIN$", "rb"), nullptr);
}

TEST(Win32File, ExclusiveFilesAreNewAndSharedWithNobody) {
  test::TempDir dir;
  const std::string path = dir.File("package.zip");
  std::FILE* file = CreateExclusiveFile(path);
  ASSERT_NE(file, nullptr);
  std::fputs("first", file);
  // While it is written, nobody else opens it.
  HANDLE other = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  // The open above offers every kind of sharing, so the refusal comes from the way file was opened
  // and not from the share mode of this call.
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  std::fclose(file);

  // Cleared first, so that EEXIST must come from the call below. That call must also leave the
  // existing file alone, which is why its text is read back.
  errno = 0;
  EXPECT_EQ(CreateExclusiveFile(path), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::ReadFileBytes(path), "first");
  EXPECT_EQ(CreateExclusiveFile(dir.File("no-folder\\file")), nullptr);
}

TEST(Win32File, StatusCarriesFullTimesAndIdentity) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", "x");
  // 2023-11-14 22:13:20.9876543 UTC in 100 ns ticks since 1601.
  const uint64_t kTicks = 116444736000000000ull + 1700000000ull * 10000000ull + 9876543ull;
  // Access to the attributes is enough to set a time and to read the identity; the contents are
  // not opened for reading or writing.
  HANDLE handle =
      CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  // A FILETIME holds the tick count as two 32-bit halves, the low one first.
  FILETIME when = {static_cast<DWORD>(kTicks), static_cast<DWORD>(kTicks >> 32)};
  ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &when));
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(GetFileInformationByHandle(handle, &info));
  CloseHandle(handle);

  FileStatus status;
  ASSERT_TRUE(GetFileStatus(path, &status));
  // The offset between 1601 and 1970 drops out, which leaves the Unix seconds. The remaining
  // 9876543 ticks of 100 ns make 987654300 ns.
  EXPECT_EQ(status.last_write_unix, 1700000000);
  EXPECT_EQ(status.last_write_nsec, 987654300);
  EXPECT_EQ(status.device, info.dwVolumeSerialNumber);
  // The index comes in two 32-bit halves. The high one is widened before the shift, because
  // shifting a 32-bit value by 32 is undefined.
  EXPECT_EQ(status.inode, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);

  // Another file put in its place is told apart by its index.
  const std::string other = dir.Write("g.bin", "y");
  // f.bin still exists when g.bin is written, so the two have different indexes. The moved file
  // keeps its own, and the same path must then report another inode.
  ASSERT_TRUE(MoveFileExW(Wide(other).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING));
  FileStatus replaced;
  ASSERT_TRUE(GetFileStatus(path, &replaced));
  EXPECT_NE(replaced.inode, status.inode);
}

TEST(Win32File, ThirtyTwoBitSizesOverflowAtTwoGigabytes) {
  test::TempDir dir;
  // INT32_MAX, 2147483647, is the largest size that must be accepted; with one byte more the call
  // has to return false.
  for (int64_t size : {int64_t{INT32_MAX}, int64_t{INT32_MAX} + 1}) {
    const std::string path = dir.Write("big.bin", "");
    HANDLE handle =
        CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    end.QuadPart = size;
    // SetEndOfFile cuts or extends the file at the current position, so the pointer has to be
    // moved first. The file gets its size without any data being written.
    ASSERT_TRUE(SetFilePointerEx(handle, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(handle));
    CloseHandle(handle);
    FileStatus32 small;
    EXPECT_EQ(GetFileStatus32(path, &small), size == INT32_MAX) << size;
  }
}

TEST(Win32File, PrivateFolderIsNewOwnerOnlyAndRemovedWithItsFiles) {
  test::TempDir dir;
  std::string first, second;
  ASSERT_TRUE(CreatePrivateFolder(dir.path(), &first));
  // A trailing backslash on the parent must be accepted too, and a second folder in the same
  // parent must get another name.
  ASSERT_TRUE(CreatePrivateFolder(dir.path() + "\\", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(dir.path()));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(fs::path(first).filename().string().rfind("nimbix-", 0), 0u) << first;

  // The folder's own DACL is protected and allows one SID, the owner, everything.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // owner and dacl point into descriptor, which therefore has to live until the loop is done. It
  // is the only one of the three to be freed.
  ASSERT_EQ(GetNamedSecurityInfoW(Wide(first).c_str(), SE_FILE_OBJECT,
                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A null DACL grants everyone full access, so it has to be ruled out before entries are looked
  // at.
  ASSERT_NE(dacl, nullptr);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    // The type in the common header decides the layout of an entry. Only entries that allow access
    // are read further; their SID begins at SidStart and runs on past the end of the struct.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // Wine adds SYSTEM to every DACL it reports.
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof system;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &size));
    const bool allowed = EqualSid(&ace->SidStart, owner) || EqualSid(&ace->SidStart, system);
    EXPECT_TRUE(allowed) << "entry " << i << " grants " << std::hex << ace->Mask;
  }
  LocalFree(descriptor);

  // This file lies beside the private folder, to show that the removal does not reach outside it.
  const std::string outside = dir.Write("outside.txt", "keep");
  std::FILE* f = CreateExclusiveFile(first + "\\a.zip");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(RemoveFolder(first));
  EXPECT_FALSE(PathExists(first));
  EXPECT_EQ(test::ReadFileBytes(outside), "keep");
  // A folder that is already gone makes the removal fail, and so does the empty path below.
  EXPECT_FALSE(RemoveFolder(first));
  EXPECT_TRUE(RemoveFolder(second));
  EXPECT_FALSE(CreatePrivateFolder(dir.File("missing"), &first));
  EXPECT_FALSE(RemoveFolder(""));
}

// ---- Registry -------------------------------------------------------------------------------

// An App Paths entry of a program name of its own under HKLM, removed afterwards. Writing
// there needs an administrator (Wine's test user is one); elsewhere the tests are skipped.
class Win32AppPaths : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time from sharing a key.
    program_ = "NimbixTest" + std::to_string(GetCurrentProcessId()) + ".exe";
    key_ = Wide(AppPathsKey(program_));
    HKEY key = nullptr;
    // Creating the key also finds out whether HKLM is writable. The key has no Path value until a
    // test sets one. The 64-bit view is named here and in TearDown, so that the key removed is the
    // one created.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr) != ERROR_SUCCESS) {
      GTEST_SKIP() << "HKLM is not writable here";
    }
    RegCloseKey(key);
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped SetUp as well, when there may be no key to delete, so
    // the result is not checked.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), KEY_WOW64_64KEY, 0);
  }
  void Set(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key_.c_str(), L"Path", type, data, size),
              ERROR_SUCCESS);
  }
  // The registry takes sizes in bytes: L"D:\\x" has 4 characters, so it is stored as 10 bytes with
  // the terminator and as 8 without it.
  void SetText(const std::wstring& text, bool terminated = true) {
    Set(REG_SZ, text.c_str(),
        static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t)));
  }
  std::string program_;
  std::wstring key_;
};

TEST_F(Win32AppPaths, ReadsThePathValueOfTheProgram) {
  std::string value = "unchanged";
  EXPECT_FALSE(ReadAppPathValue(program_, &value));  // the key without the value
  EXPECT_EQ(value, "unchanged");
  SetText(L"C:\\Program Files\\Tavrix\\caf\u00e9");
  ASSERT_TRUE(ReadAppPathValue(program_, &value));
  EXPECT_EQ(value, "C:\\Program Files\\Tavrix\\caf\xc3\xa9");
  // Key names compare without regard to case; a stored value need not be terminated.
  SetText(L"D:\\x", false);
  ASSERT_TRUE(ReadAppPathValue(Lower(program_), &value));
  EXPECT_EQ(value, "D:\\x");
  EXPECT_FALSE(ReadAppPathValue("NimbixNoSuchProgram.exe", &value));
  EXPECT_FALSE(ReadAppPathValue("", &value));
}

TEST_F(Win32AppPaths, RefusesEmptyLongAndNonTextValues) {
  const size_t longest = kMaxAppPathBytes / sizeof(wchar_t) - 1;  // and the terminator
  struct Case {
    const char* name;
    std::wstring text;
    bool read;
  };
  // "C:\" takes 3 characters, so longest - 3 letters fill the limit exactly and longest - 2 go one
  // character past it.
  const Case kCases[] = {
      {"empty", L"", false},
      {"longest", L"C:\\" + std::wstring(longest - 3, L'a'), true},
      {"too_long", L"C:\\" + std::wstring(longest - 2, L'a'), false},
  };
  for (const Case& c : kCases) {
    SetText(c.text);
    std::string value = "unchanged";
    EXPECT_EQ(ReadAppPathValue(program_, &value), c.read) << c.name;
    if (c.read) {
      // The text is plain ASCII, so its length in UTF-8 bytes equals the number of characters
      // stored.
      EXPECT_EQ(value.size(), longest) << c.name;
    }
  }
  // The value exists but has another type than text, and that alone must lead to a refusal.
  const DWORD number = 7;
  Set(REG_DWORD, &number, sizeof number);
  std::string value = "unchanged";
  EXPECT_FALSE(ReadAppPathValue(program_, &value));
  EXPECT_EQ(value, "unchanged");
}

// ---- ANSI code page and file times ----------------------------------------------------------

// Runs the body with the thread's locale, and so its ANSI code page, set to `lcid`.
class ScopedThreadLcid {
 public:
  // previous_ is set before the body switches the locale, so it holds the one to return to.
  explicit ScopedThreadLcid(LCID lcid) : previous_(GetThreadLocale()) { SetThreadLocale(lcid); }
  ~ScopedThreadLcid() { SetThreadLocale(previous_); }
  ScopedThreadLcid(const ScopedThreadLcid&) = delete;
  ScopedThreadLcid& operator=(const ScopedThreadLcid&) = delete;

 private:
  LCID previous_;
};

TEST(Win32AnsiCodePage, ConvertsWithTheThreadCodePage) {
  struct Case {
    LCID lcid;
    const char* code_set;
    std::u16string wide;
    std::string ansi;
  };
  // CP1252 has the euro sign as byte 80 but lacks U+4E2D. CP1251 has U+0416 as C6 but lacks
  // U+00E9, which makes that result C6 and '?'.
  const Case kCases[] = {
      // U+0101 has a best-fit 'a' in 1252; the default character is what it must become.
      {0x0409, "CP1252", u"caf\u00e9 \u20ac \u0101 \u4e2d", "caf\xe9 \x80 ? ?"},
      {0x0409, "CP1252", std::u16string(u"a") + char16_t(0xD800) + u"b", "a?b"},
      {0x0419, "CP1251", u"\u0416\u00e9", "\xc6?"},
  };
  for (const Case& c : kCases) {
    ScopedThreadLcid locale(c.lcid);
    EXPECT_EQ(AnsiCodeSet(), c.code_set);
    std::string ansi;
    ASSERT_TRUE(Utf16ToAnsi(c.wide, &ansi)) << c.code_set;
    EXPECT_EQ(ansi, c.ansi) << c.code_set;
    // Lost characters do not return, so back cannot be compared with the wide text of the case.
    // Converting it to bytes once more must give the same bytes again.
    std::u16string back;
    ASSERT_TRUE(AnsiToUtf16(ansi, &back));
    std::string back_ansi;
    ASSERT_TRUE(Utf16ToAnsi(back, &back_ansi));
    EXPECT_EQ(back_ansi, c.ansi) << c.code_set;
  }
  ScopedThreadLcid locale(0x0409);
  // Holds text beforehand, so the conversion of an empty string has to clear it.
  std::string empty = "x";
  ASSERT_TRUE(Utf16ToAnsi(u"", &empty));
  EXPECT_EQ(empty, "");
}

TEST(Win32AnsiCodePage, AnsiPathsAreReadInTheThreadCodePage) {
  ScopedThreadLcid locale(0x0409);
  test::TempDir dir;
  const std::string native = dir.path() + "\\caf\xc3\xa9.apk";
  // The file is created under its UTF-16 name. Opening it later through the ANSI path shows that
  // both spellings lead to the same file.
  HANDLE handle =
      CreateFileW(Wide(native).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(handle, "latin", 5, &written, nullptr);
  CloseHandle(handle);

  std::string ansi;
  std::u16string wide;
  ASSERT_TRUE(Utf8ToUtf16(native, &wide));
  ASSERT_TRUE(Utf16ToAnsi(wide, &ansi));
  // The two UTF-8 bytes C3 A9 become the single byte E9. The folder part is expected unchanged,
  // which holds as long as the temporary path is ASCII.
  EXPECT_EQ(ansi, dir.path() + "\\caf\xe9.apk");
  std::string back;
  ASSERT_TRUE(AnsiPathToNative(ansi, &back));
  EXPECT_EQ(back, native);
  std::FILE* file = OpenFileAnsi(ansi, "rb");
  ASSERT_NE(file, nullptr);
  char bytes[8] = {};
  EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, file), 5u);
  std::fclose(file);
}

TEST(Win32FileTimes, LastWriteTimeIsTheCRuntimesLocalTime) {
  test::TempDir dir;
  const std::string path = dir.Write("f.bin", "x");
  // A winter and a summer date, so that a daylight-saving rule of the zone shows.
  for (int64_t when : {int64_t{1709214331}, int64_t{1720000000}}) {
    // Unix seconds become 100 ns ticks, ten million to the second, counted from 1601.
    const uint64_t ticks = 116444736000000000ull + static_cast<uint64_t>(when) * 10000000ull;
    HANDLE handle = CreateFileW(Wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILETIME time = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
    CloseHandle(handle);

    const __time64_t t = when;
    const struct tm* expected = _localtime64(&t);
    ASSERT_NE(expected, nullptr);
    LocalTime local;
    ASSERT_TRUE(FileLastWriteLocalTime(path, &local));
    // struct tm counts years from 1900 and months from 0, so these two fields need an offset and
    // the others do not.
    EXPECT_EQ(local.year, expected->tm_year + 1900) << when;
    EXPECT_EQ(local.month, expected->tm_mon + 1) << when;
    EXPECT_EQ(local.day, expected->tm_mday) << when;
    EXPECT_EQ(local.hour, expected->tm_hour) << when;
    EXPECT_EQ(local.minute, expected->tm_min) << when;
    EXPECT_EQ(local.second, expected->tm_sec) << when;
  }
  LocalTime local;
  EXPECT_FALSE(FileLastWriteLocalTime(dir.File("missing"), &local));
}

}  // namespace
}  // namespace nimbix::platform
