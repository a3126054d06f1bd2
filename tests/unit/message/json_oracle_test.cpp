// Python's json module as the oracle: it prints a few thousand generated
// documents inside the engine's range, we parse each and print it formatted
// and compact, and Python reads our texts back to the same values. Where the
// engine deliberately reads text differently, a table shows both readings.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "message/json_path.h"
#include "tests/unit/message/json_test_helpers.h"

namespace {

constexpr int kOracleDocuments = 3000;
constexpr int kOracleSeed = 20261230;

const std::string kOracle = std::string(CAM_SOURCE_DIR) + "/tests/unit/message/json_oracle.py";

class JsonOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/json_oracle.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(szDir));
    sDir = szDir;
  }
  void TearDown() override {
    std::string sCmd = "rm -rf '" + sDir + "'";
    EXPECT_EQ(0, system(sCmd.c_str()));
  }
  // Runs the oracle with the arguments; its output in *psOut, its exit code returned.
  int RunOracle(const std::string& sArgs, std::string* psOut) {
    std::string sCmd = "python3 '" + kOracle + "' " + sArgs + " 2>&1";
    FILE* pPipe = popen(sCmd.c_str(), "r");
    if (pPipe == nullptr) return -1;
    char szBuf[4096];
    size_t n;
    while ((n = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0) psOut->append(szBuf, n);
    int nStatus = pclose(pPipe);
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  std::string sDir;
};

std::vector<std::string> ReadRecords(const std::string& sPath) {
  std::ifstream tIn(sPath, std::ios::binary);
  std::stringstream ss;
  ss << tIn.rdbuf();
  std::vector<std::string> aRecords;
  std::string sRecord;
  while (std::getline(ss, sRecord, '\0')) aRecords.push_back(sRecord);
  return aRecords;
}

TEST_F(JsonOracle, PythonReadsBackWhatWePrintOfWhatPythonPrinted) {
  std::string sIn = sDir + "/python.bin", sOurs = sDir + "/ours.bin", sOut;
  ASSERT_EQ(0, RunOracle("generate " + std::to_string(kOracleSeed) + " " + std::to_string(kOracleDocuments) + " '" +
                             sIn + "'",
                         &sOut))
      << sOut;
  std::vector<std::string> aTexts = ReadRecords(sIn);
  ASSERT_EQ(static_cast<size_t>(kOracleDocuments), aTexts.size());
  std::ofstream tOut(sOurs, std::ios::binary);
  int nParsed = 0;
  for (size_t i = 0; i < aTexts.size(); i++) {
    const char* pszError = nullptr;
    JsonNode* pTree = Common_cJSON_ParseWithOpts(aTexts[i].c_str(), nullptr, &pszError, 1);
    EXPECT_NE(nullptr, pTree) << "document " << i << " at offset " << (pszError ? pszError - aTexts[i].c_str() : -1)
                              << ": " << aTexts[i].substr(0, 200);
    if (pTree != nullptr) nParsed++;
    if (i > 0) tOut.put('\0');
    tOut << Formatted(pTree);
    tOut.put('\0');
    tOut << Compact(pTree);
    Common_Json_Delete(pTree);
  }
  tOut.close();
  EXPECT_EQ(kOracleDocuments, nParsed);
  sOut.clear();
  EXPECT_EQ(0, RunOracle("check '" + sIn + "' '" + sOurs + "'", &sOut)) << sOut;
  EXPECT_NE(std::string::npos, sOut.find(std::to_string(2 * kOracleDocuments) + " of")) << sOut;
}

// Where the engine reads text differently from strict JSON, on purpose: each
// row is a text, our reading printed compactly, and Python's reading (as
// json.dumps prints it, or "error").
TEST_F(JsonOracle, DeliberateDifferencesTable) {
  struct {
    const char* pszText;
    const char* pszOurs;
    const char* pszPython;
  } aRows[] = {
      // Integers keep 32 bits, clamped.
      {"2147483648", "2147483647", "2147483648"},
      {"-2147483649", "-2147483648", "-2147483649"},
      // Without a fraction a number is an integer, truncated toward zero.
      {"1e3", "1000", "1000.0"},
      {"1e-1", "0", "0.1"},
      // With one it is a double, printed "%.0f" when integral, else "%f" or "%e".
      {"1.5e2", "150", "150.0"},
      {"1.0", "1", "1.0"},
      {"0.1", "0.100000", "0.1"},
      {"123.4567891", "123.456789", "123.4567891"},
      {"1.0e-7", "1.000000e-07", "1e-07"},
      {"1.0e60", "1.000000e+60", "1e+60"},
      {"1.0e-20", "0", "1e-20"},  // within 2.2e-16 of its floor: "%.0f"
      {"-1.0e-20", "-1.000000e-20", "-1e-20"},
      {"1.5e400", "null", "Infinity"},
      // Lenient numbers.
      {"0123", "123", "error"},
      {"00", "0", "error"},
      {"-", "0", "error"},
      {"1.", "1", "error"},
      // Members with equal names are all kept.
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      // Text after the first value is ignored.
      {"[1] x", "[1]", "error"},
      {"truex", "true", "error"},
      // Strings end at the end of the text, take any escaped byte, and drop
      // code points that cannot live in a C string or are lone surrogates.
      {"\"abc", "\"abc\"", "error"},
      {"\"\\q\"", "\"q\"", "error"},
      {"\"a\\u0000b\"", "\"ab\"", "\"a\\u0000b\""},
      {"\"\\ud800\"", "\"\"", "\"\\ud800\""},
      // Every byte from 1 to 32 is whitespace.
      {"\x01[1]", "[1]", "error"},
  };
  std::string sTexts;
  for (const auto& r : aRows) {
    if (!sTexts.empty()) sTexts += '\0';
    sTexts += r.pszText;
    JsonNode* pTree = Common_Json_Parse(r.pszText, nullptr, nullptr);
    EXPECT_EQ(r.pszOurs, Compact(pTree)) << r.pszText;
    Common_Json_Delete(pTree);
  }
  std::string sIn = sDir + "/texts.bin", sOut;
  std::ofstream(sIn, std::ios::binary) << sTexts;
  ASSERT_EQ(0, RunOracle("loads < '" + sIn + "'", &sOut)) << sOut;
  std::istringstream ss(sOut);
  std::string sLine;
  for (const auto& r : aRows) {
    ASSERT_TRUE(std::getline(ss, sLine)) << r.pszText;
    EXPECT_EQ(r.pszPython, sLine) << r.pszText;
  }
}

}  // namespace
