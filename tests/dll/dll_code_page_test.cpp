// The dictionary separator of ETabul.dll in the host's ANSI code page: "|"
// and the code page's own section sign, so that the file carries "|§" in
// UTF-8; a code page without one (874, Thai) keeps the bytes 7C A7. Run once
// per code page: ETABUL_TEST_ACP names the one the run is set up for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ETabul.h"
#include "dll_test_support.h"

namespace etabul::dlltest {
namespace {

// The text of the log record with the given id in a statistics file.
std::string TextOfRecord(const std::string& file, int32_t id) {
  size_t at = 149;
  while (at + 21 <= file.size()) {
    const int32_t recordId = static_cast<int32_t>(U32(file, at + 10));
    uint32_t length = 0;
    int shift = 0;
    size_t p = at + 20;
    while (p < file.size()) {
      const unsigned char byte = static_cast<unsigned char>(file[p++]);
      length |= static_cast<uint32_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    if (recordId == id) return file.substr(p, length);
    at = p + length;
  }
  return "<none>";
}

TEST(DllCodePageTest, SeparatorIsTheSectionSignOfTheCodePage) {
  const char* wanted = std::getenv("ETABUL_TEST_ACP");
  ASSERT_NE(wanted, nullptr) << "set ETABUL_TEST_ACP to the code page of the run";
  ASSERT_EQ(GetACP(), static_cast<UINT>(std::atoi(wanted)));
  struct Case {
    UINT codePage;
    std::string separator;
    std::string inFile;
  };
  const Case cases[] = {
      {1252, "\x7C\xA7", "\x7C\xC2\xA7"},     // exactly the two bytes of old
      {936, "\x7C\xA1\xEC", "\x7C\xC2\xA7"},  // GBK's section sign
      {874, "\x7C\xA7", "\x7C\xE0\xB8\x87"},  // no section sign: 0xA7 is Thai
  };
  const Case* c = nullptr;
  for (const Case& candidate : cases) {
    if (candidate.codePage == GetACP()) c = &candidate;
  }
  ASSERT_NE(c, nullptr);

  const std::string code = UniqueCode("cp");
  RealLogFolders folders(code);
  if (folders.OptionsFilePresent()) GTEST_SKIP() << "an options file may switch logging off";
  const ETabulContext context = Context(code, 9);
  TBL_HSESSION session = TBL_Init(&context);
  ASSERT_NE(session, nullptr);
  TBL_HDICTIONNARY values = TBL_AllocDictionnary();
  TBL_SetValue(values, "a", "1");
  TBL_SetValue(values, "b", "2");
  EXPECT_EQ(std::string(values->Compute()), "a=1" + c->separator + "b=2");
  TBL_LogDictionnary(session, 3, values);
  TBL_FreeDictionnary(values);
  EXPECT_EQ(TBL_Flush(session), 1);
  TBL_Exit(session);

  const std::string stats = ReadAll(folders.File(L"log"));
  EXPECT_EQ(CheckLogFile(stats), "");
  EXPECT_EQ(TextOfRecord(stats, 3), "a=1" + c->inFile + "b=2");
}

}  // namespace
}  // namespace etabul::dlltest
