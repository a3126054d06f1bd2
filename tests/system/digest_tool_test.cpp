// The digest program against md5sum, sha1sum and sha256sum on the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/unit/message/digest_test_util.h"

using digest_test::RunCommand;

namespace {

// Runs the built digest program and the matching coreutils command through the shell on the same
// files and compares their whole outputs, so the line format and the escaping of names count as
// well as the hash. The fixture writes the files into one fixed folder before each test and
// removes it afterwards, and tests pick single files by their position in the path list. Errors
// and usage are checked against literal texts and exit statuses instead.
const std::string kDigest = std::string(CAM_BINARY_DIR) + "/bin/digest";

class DigestTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails if the folder already exists, so leftovers never mix with this test's files; the test
    // body is then skipped, but TearDown still removes the folder.
    ASSERT_EQ(0, mkdir(m_sDir.c_str(), 0755));
    // Sizes across the read block; names with a space and with the characters
    // that md5sum escapes.
    const std::vector<std::pair<std::string, size_t>> kFiles = {
        {"empty", 0},        {"one", 1},        {"block", 65536},        {"odd size", 200003}, {"big", 3 * 1048576 + 1},
        {"back\\slash", 10}, {"new\nline", 11}, {"carriage\rreturn", 12}};
    for (const auto& tFile : kFiles) {
      m_aPaths.push_back(m_sDir + "/" + tFile.first);
      digest_test::WriteFile(m_aPaths.back(),
                             digest_test::TestBytes(tFile.second, static_cast<uint32_t>(tFile.second)));
    }
  }
  void TearDown() override {
    int nStatus = 0;
    RunCommand("rm -rf '" + m_sDir + "'", &nStatus);
  }
  // Single quotes keep the space, backslash, newline and carriage return literal for the shell; a
  // path holding a single quote would break the command.
  std::string Quoted() const {
    std::string s;
    for (const std::string& sPath : m_aPaths) s += " '" + sPath + "'";
    return s;
  }
  std::string m_sDir = "/tmp/digest_tool";
  // Keeps the order of kFiles, which tests index: 0 is the empty file, 3 the name with a space, 4
  // the largest.
  std::vector<std::string> m_aPaths;
};

TEST_F(DigestTool, PrintsWhatTheCoreutilsSumsPrint) {
  for (const char* pszAlgo : {"md5", "sha1", "sha256"}) {
    SCOPED_TRACE(pszAlgo);
    int nOurs = -1, nTheirs = -1;
    std::string sOurs = RunCommand(kDigest + " " + pszAlgo + Quoted(), &nOurs);
    std::string sTheirs = RunCommand(std::string(pszAlgo) + "sum" + Quoted(), &nTheirs);
    EXPECT_EQ(0, nOurs);
    EXPECT_EQ(0, nTheirs);
    // Two empty outputs would compare equal and prove nothing.
    EXPECT_FALSE(sTheirs.empty());
    EXPECT_EQ(sTheirs, sOurs);
  }
}

TEST_F(DigestTool, DashIsStandardInput) {
  for (const char* pszAlgo : {"md5", "sha1", "sha256"}) {
    SCOPED_TRACE(pszAlgo);
    int nOurs = -1, nTheirs = -1;
    const std::string sInput = " - < '" + m_aPaths[3] + "'";
    // Standard input is a pipe here and a redirected regular file below. A pipeline's status is
    // that of its last command, so nOurs is the digest program's, not cat's.
    std::string sOurs = RunCommand("cat '" + m_aPaths[4] + "' | " + kDigest + " " + pszAlgo + " -", &nOurs);
    std::string sTheirs = RunCommand("cat '" + m_aPaths[4] + "' | " + pszAlgo + "sum -", &nTheirs);
    EXPECT_EQ(0, nOurs);
    EXPECT_EQ(0, nTheirs);
    EXPECT_EQ(sTheirs, sOurs);
    EXPECT_EQ(RunCommand(std::string(pszAlgo) + "sum" + sInput, &nTheirs),
              RunCommand(kDigest + " " + pszAlgo + sInput, &nOurs));
  }
}

TEST_F(DigestTool, ErrorsAreOneLineAndNonZero) {
  struct Case {
    std::string sArgs;
    int nStatus;
    std::string sStderr;  // the whole standard error
    std::string sStdout;
  };
  const std::string sEmpty = m_aPaths[0];
  const std::vector<Case> kCases = {
      // A missing file is reported and the others are still printed.
      {"md5 /tmp/digest_tool/missing '" + sEmpty + "'", 1,
       "digest: /tmp/digest_tool/missing: No such file or directory\n",
       "d41d8cd98f00b204e9800998ecf8427e  " + sEmpty + "\n"},
      {"sha1 /tmp/digest_tool", 1, "digest: /tmp/digest_tool: Is a directory\n", ""},
      {"md4 '" + sEmpty + "'", 2, "digest: unknown algorithm 'md4' (did you mean 'md5'?)\n", ""},
      {"MD5 '" + sEmpty + "'", 2, "digest: unknown algorithm 'MD5' (did you mean 'md5'?)\n", ""},
      {"crc32 '" + sEmpty + "'", 2, "digest: unknown algorithm 'crc32' (md5, sha1 or sha256)\n", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sArgs);
    int nStatus = -1;
    // A separate file keeps standard error apart from standard output; each case overwrites it.
    std::string sErrPath = m_sDir + "/stderr.txt";
    std::string sOut = RunCommand(kDigest + " " + c.sArgs + " 2>'" + sErrPath + "'", &nStatus);
    int nCat = -1;
    EXPECT_EQ(c.nStatus, nStatus);
    EXPECT_EQ(c.sStderr, RunCommand("cat '" + sErrPath + "'", &nCat));
    EXPECT_EQ(c.sStdout, sOut);
  }
}

TEST_F(DigestTool, HelpAndUsage) {
  int nStatus = -1;
  std::string sHelp = RunCommand(kDigest + " --help", &nStatus);
  EXPECT_EQ(0, nStatus);
  EXPECT_EQ(0u, sHelp.find("Usage: digest md5|sha1|sha256 FILE...\n"));
  // Without a file or an algorithm: a usage error on standard error only.
  for (const char* pszArgs : {"", " md5"}) {
    SCOPED_TRACE(pszArgs);
    // The order of redirections matters: standard error takes over the captured stream before
    // standard output is discarded, so sOut holds standard error alone.
    std::string sOut = RunCommand(kDigest + pszArgs + " 2>&1 >/dev/null", &nStatus);
    EXPECT_EQ(2, nStatus);
    EXPECT_NE(std::string::npos, sOut.find("Usage: digest"));
  }
}

}  // namespace
