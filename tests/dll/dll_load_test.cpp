// ETabul.dll as a host that cannot call class members uses it: loaded by
// name, its 24 flat functions found under their decorated __stdcall names
// (their plain names in the 64-bit DLL, where there is no decoration),
// a session run through them, and a background write that outlives the
// host's FreeLibrary.
#include <gtest/gtest.h>

#include <string>

#include "ETabul.h"
#include "dll_test_support.h"

namespace etabul::dlltest {
namespace {

// The flat interface, as a host declares the pointers it fetches.
struct Flat {
  decltype(&TBL_Init) Init;
  decltype(&TBL_Exit) Exit;
  decltype(&TBL_Flush) Flush;
  decltype(&TBL_Reset) Reset;
  decltype(&TBL_ResetDB) ResetDB;
  decltype(&TBL_Log) Log;
  decltype(&TBL_LogArgs) LogArgs;
  decltype(&TBL_LogDictionnary) LogDictionnary;
  decltype(&TBL_LogDateArgs) LogDateArgs;
  decltype(&TBL_LogDateDictionnary) LogDateDictionnary;
  decltype(&TBL_LogDurationsArgs) LogDurationsArgs;
  decltype(&TBL_LogDurationsDictionnary) LogDurationsDictionnary;
  decltype(&TBL_IncCounterArgs) IncCounterArgs;
  decltype(&TBL_IncCounterDictionnary) IncCounterDictionnary;
  decltype(&TBL_IncCounterValueArgs) IncCounterValueArgs;
  decltype(&TBL_IncCounterValueDictionnary) IncCounterValueDictionnary;
  decltype(&TBL_Assert) Assert;
  decltype(&TBL_AssertFile) AssertFile;
  decltype(&TBL_AllocSnapshot) AllocSnapshot;
  decltype(&TBL_SetSnapshotValue) SetSnapshotValue;
  decltype(&TBL_FreeSnapshot) FreeSnapshot;
  decltype(&TBL_AllocDictionnary) AllocDictionnary;
  decltype(&TBL_SetValue) SetValue;
  decltype(&TBL_FreeDictionnary) FreeDictionnary;
};

// The name a host of this architecture finds a flat function by, given its
// x86 decorated name: "_TBL_Init@4" itself on x86, "TBL_Init" on x64.
std::string ExportName(const char* decorated) {
#if defined(_WIN64)
  const std::string full(decorated);
  if (full.empty() || full[0] != '_') return full;
  return full.substr(1, full.find('@') - 1);
#else
  return decorated;
#endif
}

template <typename Function>
bool Find(HMODULE module, const char* name, Function* function) {
  const FARPROC address = GetProcAddress(module, ExportName(name).c_str());
  // Through the generic function pointer type, which converts to any other.
  *function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return address != nullptr;
}

// Finds every function by its decorated name; false if any is missing.
bool FindAll(HMODULE module, Flat* f) {
  bool all = true;
  all &= Find(module, "_TBL_Init@4", &f->Init);
  all &= Find(module, "_TBL_Exit@4", &f->Exit);
  all &= Find(module, "_TBL_Flush@4", &f->Flush);
  all &= Find(module, "_TBL_Reset@8", &f->Reset);
  all &= Find(module, "_TBL_ResetDB@12", &f->ResetDB);
  all &= Find(module, "_TBL_Log@8", &f->Log);
  all &= Find(module, "_TBL_LogArgs@12", &f->LogArgs);
  all &= Find(module, "_TBL_LogDictionnary@12", &f->LogDictionnary);
  all &= Find(module, "_TBL_LogDateArgs@20", &f->LogDateArgs);
  all &= Find(module, "_TBL_LogDateDictionnary@20", &f->LogDateDictionnary);
  all &= Find(module, "_TBL_LogDurationsArgs@28", &f->LogDurationsArgs);
  all &= Find(module, "_TBL_LogDurationsDictionnary@28", &f->LogDurationsDictionnary);
  all &= Find(module, "_TBL_IncCounterArgs@12", &f->IncCounterArgs);
  all &= Find(module, "_TBL_IncCounterDictionnary@12", &f->IncCounterDictionnary);
  all &= Find(module, "_TBL_IncCounterValueArgs@16", &f->IncCounterValueArgs);
  all &= Find(module, "_TBL_IncCounterValueDictionnary@16", &f->IncCounterValueDictionnary);
  all &= Find(module, "_TBL_Assert@16", &f->Assert);
  all &= Find(module, "_TBL_AssertFile@36", &f->AssertFile);
  all &= Find(module, "_TBL_AllocSnapshot@8", &f->AllocSnapshot);
  all &= Find(module, "_TBL_SetSnapshotValue@12", &f->SetSnapshotValue);
  all &= Find(module, "_TBL_FreeSnapshot@4", &f->FreeSnapshot);
  all &= Find(module, "_TBL_AllocDictionnary@0", &f->AllocDictionnary);
  all &= Find(module, "_TBL_SetValue@12", &f->SetValue);
  all &= Find(module, "_TBL_FreeDictionnary@4", &f->FreeDictionnary);
  return all;
}

// Waits (bounded) until the DLL is no longer mapped into the process.
bool WaitUnloaded() {
  for (int i = 0; i < 2000; ++i) {
    if (GetModuleHandleA("ETabul.dll") == nullptr) return true;
    Sleep(10);
  }
  return false;
}

TEST(DllLoadTest, EveryFlatFunctionIsFoundByItsDecoratedName) {
  HMODULE module = LoadLibraryA("ETabul.dll");
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  Flat f;
  EXPECT_TRUE(FindAll(module, &f));
  FreeLibrary(module);
}

// Hosts that bind by name without decoration (ctypes.WinDLL, DllImport,
// GetProcAddress(h, "TBL_Init"), Microsoft's import library) find the same
// functions under their plain names.
TEST(DllLoadTest, EveryFlatFunctionIsFoundByItsPlainNameToo) {
  HMODULE module = LoadLibraryA("ETabul.dll");
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  const char* const decorated[] = {"_TBL_Init@4",
                                   "_TBL_Exit@4",
                                   "_TBL_Flush@4",
                                   "_TBL_Reset@8",
                                   "_TBL_ResetDB@12",
                                   "_TBL_Log@8",
                                   "_TBL_LogArgs@12",
                                   "_TBL_LogDictionnary@12",
                                   "_TBL_LogDateArgs@20",
                                   "_TBL_LogDateDictionnary@20",
                                   "_TBL_LogDurationsArgs@28",
                                   "_TBL_LogDurationsDictionnary@28",
                                   "_TBL_IncCounterArgs@12",
                                   "_TBL_IncCounterDictionnary@12",
                                   "_TBL_IncCounterValueArgs@16",
                                   "_TBL_IncCounterValueDictionnary@16",
                                   "_TBL_Assert@16",
                                   "_TBL_AssertFile@36",
                                   "_TBL_AllocSnapshot@8",
                                   "_TBL_SetSnapshotValue@12",
                                   "_TBL_FreeSnapshot@4",
                                   "_TBL_AllocDictionnary@0",
                                   "_TBL_SetValue@12",
                                   "_TBL_FreeDictionnary@4",
                                   "_TBL_GetVersion@0"};
  for (const char* name : decorated) {
    const std::string full(name);
    const std::string plain = full.substr(1, full.find('@') - 1);
#if defined(_WIN64)
    // x64 has no decoration: the plain name only.
    EXPECT_NE(GetProcAddress(module, plain.c_str()), nullptr) << plain;
    EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
#else
    const FARPROC address = GetProcAddress(module, name);
    EXPECT_NE(address, nullptr) << name;
    EXPECT_EQ(GetProcAddress(module, plain.c_str()), address) << plain;
#endif
  }
  FreeLibrary(module);
}

// A host checks which library it loaded: the header's version numbers.
TEST(DllLoadTest, GetVersionByPlainNameIsTheHeadersVersion) {
  HMODULE module = LoadLibraryA("ETabul.dll");
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  decltype(&TBL_GetVersion) getVersion = nullptr;
  ASSERT_TRUE(Find(module, "TBL_GetVersion", &getVersion));
  EXPECT_EQ(getVersion(), static_cast<uint32_t>(ETABUL_VERSION_MAJOR << 16 |
                                                ETABUL_VERSION_MINOR << 8 | ETABUL_VERSION_PATCH));
  FreeLibrary(module);
}

// The version resource carries the version the header announces.
TEST(DllLoadTest, VersionResourceIsTheLibrarysVersion) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA("ETabul.dll", &ignored);
  ASSERT_GT(size, 0u);
  std::string info(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoA("ETabul.dll", 0, size, &info[0]));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(&info[0], "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwFileVersionMS,
            static_cast<DWORD>(MAKELONG(ETABUL_VERSION_MINOR, ETABUL_VERSION_MAJOR)));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, ETABUL_VERSION_PATCH)));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
}

// A session through every flat function; its three files hold what it sent.
TEST(DllLoadTest, SessionThroughTheFlatFunctions) {
  const std::string code = UniqueCode("flat");
  RealLogFolders folders(code);
  if (folders.OptionsFilePresent()) GTEST_SKIP() << "an options file may switch logging off";
  HMODULE module = LoadLibraryA("ETabul.dll");
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  Flat f;
  ASSERT_TRUE(FindAll(module, &f));

  ETabulContext context = Context(code, 7);
  TBL_HSESSION session = f.Init(&context);
  ASSERT_NE(session, nullptr);
  TBL_HDICTIONNARY values = f.AllocDictionnary();
  ASSERT_NE(values, nullptr);
  f.SetValue(values, "k", "v");
  // The accent is Windows-1252's, the code page of Wine and western Windows.
  const bool cp1252 = GetACP() == 1252;
  f.SetValue(values, "lang",
             cp1252 ? "fran\xE7"
                      "ais"
                    : "francais");

  ETabulDate date;
  std::memset(&date, 0, sizeof date);
  date.wYear = 2016;
  date.wMonth = 3;
  date.wDay = 14;
  date.wHour = 12;
  f.Log(session, 1);
  f.LogArgs(session, 2, "two");
  f.LogDictionnary(session, 3, values);
  f.LogDateArgs(session, &date, 10, 4, "four");
  f.LogDateDictionnary(session, &date, 11, 5, values);
  f.LogDurationsArgs(session, &date, 10, 20, 30, 6, "six");
  f.LogDurationsDictionnary(session, &date, 1, 2, 3, 7, values);
  f.IncCounterArgs(session, 8, "counted");
  f.IncCounterDictionnary(session, 9, values);
  f.IncCounterValueArgs(session, 10, 5, "by five");
  f.IncCounterValueDictionnary(session, 11, 6, values);
  f.Assert(session, 5, 12, "holds");
  f.Assert(session, 0, 13, "failed here");
  const unsigned char data[3] = {1, 2, 3};
  f.AssertFile(session, 0, 14, "one", "two", "three", 3, data);

  TBL_HSNAPSHOT snapshot = f.AllocSnapshot(session, 1);
  ASSERT_NE(snapshot, nullptr);
  f.SetSnapshotValue(snapshot, "largest", 4294967295u);
  EXPECT_EQ(f.FreeSnapshot(snapshot), 0u);  // hands its value to a background write

  EXPECT_EQ(f.Flush(session), 1);
  EXPECT_EQ(f.Reset(session, &context), 1);
  EXPECT_EQ(f.ResetDB(session, "db", nullptr), 1);
  f.Exit(session);
  f.FreeDictionnary(values);
  f.Exit(nullptr);
  f.FreeDictionnary(nullptr);
  FreeLibrary(module);
  // The snapshot's background write holds the DLL until it is done.
  ASSERT_TRUE(WaitUnloaded());

  const std::string stats = ReadAll(folders.File(L"log"));
  EXPECT_EQ(CheckLogFile(stats), "");
  const char* dictionary = cp1252 ? "k=v\x7C\xC2\xA7lang=fran\xC3\xA7"
                                    "ais"
                                  : "k=v";
  for (const char* text : {"two", "four", "six", "counted", "by five", dictionary}) {
    EXPECT_NE(stats.find(text), std::string::npos) << text;
  }
  const std::string errors = ReadAll(folders.File(L"error"));
  EXPECT_EQ(CheckLogFile(errors), "");
  EXPECT_EQ(errors[9], 1);
  EXPECT_NE(errors.find("failed here"), std::string::npos);
  EXPECT_NE(errors.find("three"), std::string::npos);
  EXPECT_EQ(errors.find("holds"), std::string::npos);
  const std::string weekly = ReadAll(folders.File(L"log", true));
  EXPECT_EQ(CheckLogFile(weekly), "");
  EXPECT_NE(weekly.find("largest"), std::string::npos);
}

// The host unloads the library while a background write waits for the file
// (held here): the write's thread keeps the DLL loaded, finishes once the
// file is free, and then lets the DLL go.
TEST(DllLoadTest, BackgroundWriteKeepsTheDllLoadedUntilItEnds) {
  const std::string code = UniqueCode("pin");
  RealLogFolders folders(code);
  if (folders.OptionsFilePresent()) GTEST_SKIP() << "an options file may switch logging off";
  HMODULE module = LoadLibraryA("ETabul.dll");
  ASSERT_NE(module, nullptr) << "error " << GetLastError();
  Flat f;
  ASSERT_TRUE(FindAll(module, &f));
  ETabulContext context = Context(code, 8);
  TBL_HSESSION session = f.Init(&context);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(f.Flush(session), 1);  // the start record makes the file
  const std::wstring path = folders.File(L"log");
  ASSERT_FALSE(path.empty());

  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // The 50th queued record hands the batch to a background thread, which
  // waits for the held file.
  for (int i = 0; i < 50; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "pinned-%02d", i);
    f.LogArgs(session, 100 + i, text);
  }
  // The host lets the library go without ending its session.
  FreeLibrary(module);
  EXPECT_NE(GetModuleHandleA("ETabul.dll"), nullptr);
  CloseHandle(held);
  ASSERT_TRUE(WaitUnloaded());

  const std::string stats = ReadAll(path);
  EXPECT_EQ(CheckLogFile(stats), "");
  for (int i = 0; i < 50; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "pinned-%02d", i);
    EXPECT_NE(stats.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace etabul::dlltest
