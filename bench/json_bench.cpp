// Parse and compact print of one JSON document, timed over a number of
// rounds; prints the median seconds of a round for parse, print and both
// (delete included in parse+print), the lines bench/json_bench.sh reads.
//   json_bench FILE [ROUNDS]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "message/json_path.h"

namespace {

constexpr int kDefaultRounds = 30;

double static_Bench_Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double static_Bench_Median(std::vector<double> a) {
  std::sort(a.begin(), a.end());
  size_t n = a.size();
  return n % 2 ? a[n / 2] : (a[n / 2 - 1] + a[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  int nRounds = argc > 2 ? atoi(argv[2]) : kDefaultRounds;
  if (nRounds <= 0) nRounds = kDefaultRounds;
  std::ifstream tIn(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << tIn.rdbuf();
  std::string sText = ss.str();
  if (sText.empty()) {
    fprintf(stderr, "json_bench: %s is empty or missing\n", argv[1]);
    return 1;
  }
  std::vector<double> aParse, aPrint, aBoth;
  size_t nPrinted = 0;
  for (int i = 0; i < nRounds; i++) {
    double t0 = static_Bench_Now();
    JsonNode* pTree = Common_cJSON_ParseWithOpts(sText.c_str(), nullptr, nullptr, 1);
    double t1 = static_Bench_Now();
    int nLen = 0;
    char* pszText = Common_Json_PrintUnformatted(pTree, &nLen);
    double t2 = static_Bench_Now();
    if (pTree == nullptr || pszText == nullptr) {
      fprintf(stderr, "json_bench: the document does not parse and print\n");
      return 1;
    }
    nPrinted = static_cast<size_t>(nLen);
    Common_Mem_Free(pszText, "main", __LINE__);
    Common_Json_Delete(pTree);
    double t3 = static_Bench_Now();
    aParse.push_back(t1 - t0);
    aPrint.push_back(t2 - t1);
    aBoth.push_back(t3 - t0);
  }
  printf("bytes %zu printed %zu rounds %d\n", sText.size(), nPrinted, nRounds);
  printf("parse %.6f\nprint %.6f\nboth %.6f\n", static_Bench_Median(aParse), static_Bench_Median(aPrint),
         static_Bench_Median(aBoth));
  return 0;
}
