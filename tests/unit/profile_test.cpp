/*
 * Checks the reading and writing of settings files through the Windows profile calls, against real
 * files in a temporary folder. A typical test writes exact bytes, reads them through Get or GetInt
 * or changes them through Put, and compares the values or the whole file. Reading is forgiving: a
 * missing file, section or key gives the caller's default. Writing keeps what the change does not
 * concern, and a refused or failed write leaves the old file. The write limit outlives a test, so
 * the fixture resets it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>

#include "platform/files.h"
#include "platform/profile.h"
#include "support/temp_dir.h"

using namespace platform;
using testsupport::ChangeDir;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

class Profile : public ::testing::Test {
 protected:
  void TearDown() override { SetWriteLimitForTest(-1); }

  TempDir dir;
  std::string ini = dir.File("tavrin.ini");

  // The buffer starts with text of its own so that a call that writes nothing is noticed. capacity
  // is passed on unchecked and must not exceed the buffer's 256 bytes. The fallback tells a
  // missing key from an empty value.
  std::string Get(const char* section, const char* key, const char* fallback = "<default>",
                  DWORD capacity = 256) {
    char buffer[256] = "untouched";
    DWORD length = GetPrivateProfileStringA(section, key, fallback, buffer, capacity, ini.c_str());
    EXPECT_EQ(length, std::string(buffer).size());
    return buffer;
  }
  // 77 is a value none of the keys holds, so it marks the fallback. The cast brings back the sign,
  // since the call returns an unsigned number.
  int GetInt(const char* key, int fallback = 77) {
    return static_cast<int>(GetPrivateProfileIntA("Tavrin", key, fallback, ini.c_str()));
  }
  bool Put(const char* section, const char* key, const char* value) {
    return WritePrivateProfileStringA(section, key, value, ini.c_str()) == TRUE;
  }
};

}  // namespace

// Section and key names match without regard to case and surrounding blanks. The first match wins,
// so MAIL gives c:\mail.txt and the later Mail lines are passed over, yet the search goes on into
// a repeated section, where Later is found.
TEST_F(Profile, ReadingRules) {
  WriteFile(ini,
            "; a comment\r\n"
            "Orphan=before any section\r\n"
            "[Other]\r\n"
            "Mail=wrong section\r\n"
            "  [ tavrin ]  \r\n"
            "# Mail=commented out\r\n"
            "no equals sign here\r\n"
            "  MAIL  =   c:\\mail.txt   \r\n"
            "Mail=second wins never\r\n"
            "DoubleQuoted=\"  padded  \"\r\n"
            "SingleQuoted=' x '\r\n"
            "Unmatched=\"abc'\r\n"
            "TwoPairs=\"a\" \"b\"\r\n"
            "Lone=\"\r\n"
            "Empty=\r\n"
            "Inner = a = b\r\n"
            "Trailing=value ; not a comment\r\n"
            "[Tavrin]\n"
            "Later=from a repeated section\n"
            "Mail=not this either\n");
  // One pair of equal quotes around the whole value is taken off, and the blanks inside it stay.
  // Unmatched, TwoPairs and Lone keep theirs: the ends differ, the quotes are two pairs, or a
  // single quote has no partner.
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Tavrin", "Mail", "c:\\mail.txt"},
      {"TAVRIN", "mail", "c:\\mail.txt"},
      {"Other", "Mail", "wrong section"},
      {"Tavrin", "DoubleQuoted", "  padded  "},
      {"Tavrin", "SingleQuoted", " x "},
      {"Tavrin", "Unmatched", "\"abc'"},
      {"Tavrin", "TwoPairs", "\"a\" \"b\""},
      {"Tavrin", "Lone", "\""},
      {"Tavrin", "Empty", ""},
      {"Tavrin", "Inner", "a = b"},
      {"Tavrin", "Trailing", "value ; not a comment"},
      {"Tavrin", "Later", "from a repeated section"},
      {"Tavrin", "Orphan", "<default>"},
      {"Tavrin", "no equals sign here", "<default>"},
      {"Tavrin", "# Mail", "<default>"},
      {"Tavrin", "Missing", "<default>"},
      {"Nowhere", "Mail", "<default>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << "/" << c.key;
  }
}

TEST_F(Profile, LineEndsAndByteOrderMark) {
  WriteFile(ini, "\xEF\xBB\xBF[Tavrin]\nA=lf\r\nB=crlf\r\nC=last line without end");
  EXPECT_EQ(Get("Tavrin", "A"), "lf");
  EXPECT_EQ(Get("Tavrin", "B"), "crlf");
  EXPECT_EQ(Get("Tavrin", "C"), "last line without end");
}

TEST_F(Profile, MissingFileGivesDefaults) {
  EXPECT_EQ(Get("Tavrin", "Mail", "c:\\mail.txt"), "c:\\mail.txt");
  EXPECT_EQ(Get("Tavrin", "Mail", nullptr), "");
  EXPECT_EQ(GetInt("Debug", 2), 2);
  EXPECT_FALSE(FileExists(ini)) << "reading creates nothing";
  ini = dir.path();
  EXPECT_EQ(Get("Tavrin", "Mail", "d"), "d") << "a folder reads as no file";
}

// A device reads as a missing file, so nothing reads /dev/zero for ever;
// start-up's check sorts what it may take.
TEST_F(Profile, OnlyRegularFilesAreRead) {
  char buffer[16];
  EXPECT_EQ(GetPrivateProfileStringA("Tavrin", "Mail", "dflt", buffer, sizeof buffer, "/dev/zero"),
            4u);
  EXPECT_STREQ(buffer, "dflt");
  EXPECT_EQ(CheckProfileFile("/dev/zero"), ProfileFileState::NotRegular);
  EXPECT_EQ(CheckProfileFile(dir.File("absent.ini").c_str()), ProfileFileState::Missing);
  WriteFile(ini, "[Tavrin]\n");
  EXPECT_EQ(CheckProfileFile(ini.c_str()), ProfileFileState::Usable);
  ASSERT_EQ(::truncate(ini.c_str(), PROFILE_FILE_MAX), 0);
  EXPECT_EQ(CheckProfileFile(ini.c_str()), ProfileFileState::Usable);
  ASSERT_EQ(::truncate(ini.c_str(), PROFILE_FILE_MAX + 1), 0);
  EXPECT_EQ(CheckProfileFile(ini.c_str()), ProfileFileState::TooLarge);
}

TEST_F(Profile, StringsAreCutToCapacity) {
  std::string longValue(200, 'm');
  WriteFile(ini, "[Tavrin]\nMail=" + longValue + "\n");
  // Capacity counts the ending zero: 144 bytes give 143 characters, 4 give abc, 1 gives an empty
  // string, and 0 leaves the buffer alone.
  EXPECT_EQ(Get("Tavrin", "Mail", "", 144), longValue.substr(0, 143));
  EXPECT_EQ(Get("Tavrin", "Missing", "abcdef", 4), "abc");
  EXPECT_EQ(Get("Tavrin", "Mail", "", 1), "");
  char untouched[4] = "xyz";
  EXPECT_EQ(GetPrivateProfileStringA("Tavrin", "Mail", "", untouched, 0, ini.c_str()), 0u);
  EXPECT_STREQ(untouched, "xyz");
}

TEST_F(Profile, LongLinesAreCutOnReadingAndKeptOnWriting) {
  std::string huge(3 * PROFILE_LINE_MAX, 'h');
  std::string content = "[Tavrin]\nLong=" + huge + "\nAfter=ok\n;" + huge + "\n";
  WriteFile(ini, content);
  EXPECT_EQ(Get("Tavrin", "After"), "ok") << "the rest of a long line is not a line of its own";
  char value[PROFILE_LINE_MAX * 2];
  DWORD n = GetPrivateProfileStringA("Tavrin", "Long", "", value, sizeof value, ini.c_str());
  // A line is read up to PROFILE_LINE_MAX - 1 characters, and Long= uses 5 of them. The buffer is
  // twice the line limit, so the cut comes from the line and not from the capacity.
  EXPECT_EQ(n, static_cast<DWORD>(PROFILE_LINE_MAX - 1 - 5));
  ASSERT_TRUE(Put("Tavrin", "Mail", "x"));
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nLong=" + huge + "\nAfter=ok\nMail=x\n;" + huge + "\n");
}

TEST_F(Profile, Integers) {
  WriteFile(ini,
            "[Tavrin]\n"
            "Minus=-1\n"
            "Plus=+3\n"
            "Hex=0x10\n"
            "Empty=\n"
            "Suffix=5abc\n"
            "Word=abc\n"
            "Blanks=   42   \n"
            "Quoted=\"7\"\n"
            "Sign=-\n"
            "Huge=99999999999\n"
            "HugeNegative=-99999999999\n"
            "Zero=0\n");
  // An optional sign and the digits up to the first other character count: 5abc is 5, 0x10 is 0, a
  // lone minus is 0. An empty value gives the fallback like a missing key, but a word gives 0.
  // Numbers beyond an int stop at its limits.
  struct Case {
    const char* key;
    int expected;
  } cases[] = {
      {"Minus", -1},
      {"Plus", 3},
      {"Hex", 0},
      {"Empty", 77},
      {"Suffix", 5},
      {"Word", 0},
      {"Blanks", 42},
      {"Quoted", 7},
      {"Sign", 0},
      {"Huge", INT_MAX},
      {"HugeNegative", INT_MIN},
      {"Zero", 0},
      {"Missing", 77},
  };
  for (const Case& c : cases) EXPECT_EQ(GetInt(c.key), c.expected) << c.key;
  EXPECT_EQ(GetPrivateProfileIntA("Tavrin", "Minus", 0, ini.c_str()), 0xFFFFFFFFu);
}

TEST_F(Profile, ReplacesTheKeyInPlaceKeepingEverythingElse) {
  std::string before =
      "; Settings\r\n"
      "[Tavrin]\r\n"
      "; where mail goes\r\n"
      "Debug=2\r\n"
      "  mail = c:\\old.txt  \r\n"
      "Port=2525\r\n"
      "\r\n"
      "[Other]\r\n"
      "Mail=untouched\r\n";
  WriteFile(ini, before);
  ASSERT_TRUE(Put("Tavrin", "Mail", "/home/u/new box.txt"));
  std::string after = before;
  std::string oldLine = "  mail = c:\\old.txt  ";
  // The old line is replaced without its line end, so the CRLF stays. Its indent, blanks and
  // lower-case key go, since the new line is written from the caller's key and value.
  after.replace(after.find(oldLine), oldLine.size(), "Mail=/home/u/new box.txt");
  EXPECT_EQ(ReadFile(ini), after);
  EXPECT_EQ(Get("Tavrin", "Mail"), "/home/u/new box.txt");
  EXPECT_EQ(Get("Other", "Mail"), "untouched");
}

// Each change made to a file's text, as the bytes before and after.
TEST_F(Profile, RewriteTable) {
  // A change lands on the line that reading would return, else after the section's last key, else
  // in a new section at the end, set off by one blank line. Added lines take the file's own line
  // end, and a last line without an end gets one first, as X=1 does.
  struct Case {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    const char* value;
    const char* after;
  } cases[] = {
      {"only the first of duplicates is replaced", "[Tavrin]\nMail=a\n[tavrin]\nMail=b\n", "TAVRIN",
       "MAIL", "c", "[Tavrin]\nMAIL=c\n[tavrin]\nMail=b\n"},
      {"replaced where reading finds it", "[Tavrin]\nDebug=1\n[Tavrin]\nMail=old\n", "Tavrin",
       "Mail", "new", "[Tavrin]\nDebug=1\n[Tavrin]\nMail=new\n"},
      {"added after the section's last key",
       "[Tavrin]\r\nDebug=2\r\n; trailing comment\r\n\r\n[Other]\r\nX=1\r\n", "Tavrin", "Mail",
       "c:\\mail.txt",
       "[Tavrin]\r\nDebug=2\r\nMail=c:\\mail.txt\r\n; trailing comment\r\n\r\n[Other]\r\nX=1\r\n"},
      {"added to an empty section", "[Tavrin]\n[Other]\nX=1\n", "Tavrin", "Mail", "m",
       "[Tavrin]\nMail=m\n[Other]\nX=1\n"},
      {"added after a last line without end", "[Tavrin]\n[Other]\nX=1", "Other", "Y", "2",
       "[Tavrin]\n[Other]\nX=1\nY=2\n"},
      {"a new section at the end", "; only a comment\r\n[Other]\r\nX=1", "Tavrin", "Mail", "m",
       "; only a comment\r\n[Other]\r\nX=1\r\n\r\n[Tavrin]\r\nMail=m\r\n"},
      {"no second blank before a new section", "[Other]\nX=1\n\n", "Tavrin", "Mail", "m",
       "[Other]\nX=1\n\n[Tavrin]\nMail=m\n"},
      {"an empty value", "[Tavrin]\nMail=x\n", "Tavrin", "Mail", "", "[Tavrin]\nMail=\n"},
  };
  for (const Case& c : cases) {
    WriteFile(ini, c.before);
    ASSERT_TRUE(Put(c.section, c.key, c.value)) << c.what;
    EXPECT_EQ(ReadFile(ini), c.after) << c.what;
    EXPECT_EQ(Get(c.section, c.key), c.value) << c.what;
  }
}

TEST_F(Profile, CreatesAMissingFile) {
  ASSERT_TRUE(Put("Tavrin", "Mail", "c:\\mail.txt"));
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nMail=c:\\mail.txt\n");
  ASSERT_TRUE(Put("Tavrin", "Debug", "0"));
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nMail=c:\\mail.txt\nDebug=0\n");
  EXPECT_EQ(GetInt("Debug"), 0);
}

TEST_F(Profile, KeepsPermissionsAndLinksAndLeavesNoTemporary) {
  WriteFile(ini, "[Tavrin]\nMail=a\n");
  ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
  std::string link = dir.File("link.ini");
  ASSERT_EQ(::symlink(ini.c_str(), link.c_str()), 0);
  // The write goes through the link, so the link must remain a link while the file behind it gets
  // the new text and keeps mode 0640.
  ASSERT_TRUE(WritePrivateProfileStringA("Tavrin", "Mail", "b", link.c_str()));
  struct stat info;
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(::stat(ini.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nMail=b\n");
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(Profile, AFailedWriteLeavesTheFileAsItWas) {
  std::string before = "[Tavrin]\nMail=old\nDebug=2\n";
  WriteFile(ini, before);
  // The limit is far below the new text's length, so the write cannot finish. The old bytes
  // survive because the text goes to a temporary first.
  SetWriteLimitForTest(5);
  EXPECT_FALSE(Put("Tavrin", "Mail", "new"));
  SetWriteLimitForTest(-1);
  EXPECT_EQ(ReadFile(ini), before);
  int entries = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary is removed";

  std::string plainFile = dir.File("file");
  WriteFile(plainFile, "");
  EXPECT_FALSE(WritePrivateProfileStringA("Tavrin", "Mail", "x", (plainFile + "/a.ini").c_str()));
}

TEST_F(Profile, RefusesTextThatWouldAddLines) {
  WriteFile(ini, "[Tavrin]\nMail=old\n");
  // Accepted as it stands, this value would add a Debug line of its own. The names below would
  // read back as something else: a key cut at its equals sign, a header ended early, a comment, a
  // header, or no name.
  EXPECT_FALSE(Put("Tavrin", "Mail", "/tmp/a\nDebug=5"));
  EXPECT_FALSE(Put("Tavrin", "Mail", "/tmp/a\r"));
  EXPECT_FALSE(Put("Tavrin", "Ma=il", "x"));
  EXPECT_FALSE(Put("Tav]rin", "Mail", "x"));
  EXPECT_FALSE(Put("Tavrin", " ;Mail", "x"));
  EXPECT_FALSE(Put("Tavrin", "[Mail", "x"));
  EXPECT_FALSE(Put("Tavrin", "  ", "x"));
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nMail=old\n");
}

TEST_F(Profile, RemovesKeysAndSections) {
  WriteFile(ini, "[Tavrin]\nMail=a\nDebug=1\n[Other]\nX=1\n[tavrin]\nY=2\n");
  // A null value removes the key's line; a null key removes the section, header and keys. Both
  // spellings of the section go, [Tavrin] and [tavrin], and [Other] between them stays. Removing a
  // key that is not there counts as success.
  ASSERT_TRUE(Put("Tavrin", "Mail", nullptr));
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nDebug=1\n[Other]\nX=1\n[tavrin]\nY=2\n");
  ASSERT_TRUE(Put("Tavrin", "Absent", nullptr));
  ASSERT_TRUE(Put("Tavrin", nullptr, nullptr));
  EXPECT_EQ(ReadFile(ini), "[Other]\nX=1\n");
  std::string other = dir.File("none.ini");
  EXPECT_TRUE(WritePrivateProfileStringA("Tavrin", "Mail", nullptr, other.c_str()));
  EXPECT_FALSE(FileExists(other)) << "removing from a missing file creates none";
}

TEST_F(Profile, DriveLetterFileNames) {
  ChangeDir here(dir.path());
  ASSERT_TRUE(WritePrivateProfileStringA("Tavrin", "Mail", "m", "c:\\tavrin.ini"));
  EXPECT_EQ(ReadFile(ini), "[Tavrin]\nMail=m\n");
  char value[16];
  GetPrivateProfileStringA("Tavrin", "Mail", "", value, sizeof value, "C:/tavrin.ini");
  EXPECT_STREQ(value, "m");
}
