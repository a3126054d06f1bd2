// Packages applied for real over a throwaway root file system (the sandbox's
// --root: an overlay over "/" with "/update/" and "/usr/etc/cfgfiles/"):
// archives unpacked over "/", their scripts, the "/update/" archives,
// "upflash", the configuration clean-up, progress of large packages and the
// memory a file package needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tests/support/command_server.h"
#include "tests/support/files.h"
#include "tests/support/update_wait.h"
#include "tests/unit/update/package_builder.h"
#include "update/apply.h"
#include "update/task_manager.h"

namespace {

constexpr const char* kStubs = CAM_SOURCE_DIR "/tests/stubs";
constexpr const char* kPkgtool = CAM_BINARY_DIR "/bin/pkgtool";
constexpr const char* kLog = "/tmp/stubs.log";

int Sh(const std::string& sCmd) { return system(sCmd.c_str()); }
std::string Lines(const std::string& sCmd) {
  Sh(sCmd + " > /tmp/lines.out 2>&1");
  return ReadFile("/tmp/lines.out");
}

class ApplyRootTest : public ::testing::Test {
 protected:
  UpdataSvrMgr* pMgr = nullptr;
  std::vector<int> aProgress;

  void SetUp() override {
    // Only inside the throwaway root: these folders never exist on the host.
    ASSERT_TRUE(Exists("/update") && Exists("/usr/etc/cfgfiles")) << "run through tests/sandbox/sandbox.sh --root";
    Sh("rm -rf /tmp/w /tmp/stubs.log /update/* /usr/etc/cfgfiles/* /var/untar /dev/update_*");
    ASSERT_EQ(Sh("mkdir -p /tmp/w"), 0);
    pMgr = GetUpdataItem();
    ASSERT_NE(pMgr, nullptr);
    pMgr->SetDeviceBoardType(0x3516);
  }

  // Applies the package file to its end, polling the progress; the status.
  int Apply(const std::string& sPackage, const std::function<void(int)>& onPoll = nullptr) {
    const int nHandle = pMgr->CreateTaskFile(sPackage.c_str());
    if (nHandle <= 0) return 96;
    const int nStatus = testsupport::PollTaskUntilEnd(pMgr, nHandle, [&](int nProgress) {
      aProgress.push_back(nProgress);
      if (onPoll) onPoll(nProgress);
    });
    pMgr->DestroyTask(nHandle);
    return nStatus;
  }

  void ExpectProgressForwardTo100() {
    ASSERT_FALSE(aProgress.empty());
    for (size_t i = 1; i < aProgress.size(); i++) {
      ASSERT_GE(aProgress[i], aProgress[i - 1]) << "step back at poll " << i;
      ASSERT_LE(aProgress[i], 100);
    }
    EXPECT_EQ(aProgress.back(), 100);
    EXPECT_GE(aProgress.front(), 0);
  }
};

TEST_F(ApplyRootTest, ArchiveRunsItsScriptsAroundTheExtractionThenUpflashThenTheConfigurationIsEmptied) {
  CommandServer tServer;
  ASSERT_TRUE(tServer.Start(kStubs));
  // What the device holds: the bin archive, unpacked where it runs, and a folder to fold in.
  Sh("mkdir -p /tmp/w/old/bin /var/untar/bin /update/bin /usr/etc/cfgfiles/sub");
  WriteText("/tmp/w/old/bin/oldtool", "old");
  WriteText("/var/untar/bin/oldtool", "old");
  WriteText("/update/bin/installed", "installed");
  ASSERT_EQ(Sh("tar czf /update/bin.tar.gz -C /tmp/w/old bin"), 0);
  WriteText("/usr/etc/cfgfiles/a.cfg", "a");
  WriteText("/usr/etc/cfgfiles/sub/b.cfg", "b");
  // The archive: a pre script under dev/, a post script under update/, a
  // payload over "/" and a file for the bin archive.
  Sh("mkdir -p /tmp/w/a/dev/update_bin /tmp/w/a/update /tmp/w/a/opt/cam");
  Sh(std::string("cp ") + kStubs + "/script /tmp/w/a/dev/update_pre");
  Sh(std::string("cp ") + kStubs + "/script /tmp/w/a/update/update_after");
  WriteText("/tmp/w/a/opt/cam/hello.txt", "hello from the package");
  WriteText("/tmp/w/a/dev/update_bin/newtool", "new");
  ASSERT_EQ(Sh("tar czf /tmp/w/app.tar.gz -C /tmp/w/a dev update opt"), 0);
  WriteText("/tmp/w/flash.bin", std::string(100000, 'F'));
  // The package sits in a folder whose name the shell would act on: its
  // archive's work path goes into the commands as one word.
  const std::string sDir = "/tmp/w/it's $(echo>pwned);`echo>pwned`";
  ASSERT_EQ(mkdir(sDir.c_str(), 0755), 0);
  ASSERT_EQ(chdir("/tmp/w"), 0);
  WriteText("/tmp/w/m.json",
            "{\"BoardTypes\": [\"0x3516\"], \"ClearConfig\": 1, \"Items\": ["
            "{\"Type\": 9, \"File\": \"app.tar.gz\"},"
            "{\"Type\": 22, \"File\": \"flash.bin\"}]}");
  ASSERT_EQ(Sh(std::string(kPkgtool) + " build /tmp/w/m.json /tmp/w/updatefile > /dev/null"), 0);
  ASSERT_EQ(rename("/tmp/w/updatefile", (sDir + "/updatefile").c_str()), 0);

  setenv("STUB_PROBE", "/opt/cam/hello.txt", 1);
  const int nStatus = Apply(sDir + "/updatefile");
  unsetenv("STUB_PROBE");
  EXPECT_EQ(nStatus, UPDATA_STATUS_DONE);
  ExpectProgressForwardTo100();

  EXPECT_EQ(ReadFile("/opt/cam/hello.txt"), "hello from the package");
  EXPECT_EQ(ReadFile(kLog),
            "script /dev/update_pre probe=absent\n"
            "script /dev/update_after probe=present\n"
            "upflash /dev/update.flash md5=" +
                Lines("md5sum /tmp/w/flash.bin | cut -d' ' -f1 | tr -d '\\n'") + "\n");
  for (const char* pszGone : {"/dev/update_pre", "/dev/update_after", "/dev/update.flash", "/update/bin",
                              "/dev/update_tmp.tar.gz", "/dev/update_org.tar.gz", "/tmp/w/pwned"}) {
    EXPECT_FALSE(Exists(pszGone)) << pszGone;
  }
  EXPECT_FALSE(Exists(sDir + "/tarfileupdate.tar.gz")) << "the stored archive is removed";
  EXPECT_EQ(Lines("tar tzf /update/bin.tar.gz | sort"), "bin/\nbin/installed\nbin/newtool\nbin/oldtool\n");
  EXPECT_TRUE(Exists("/usr/etc/cfgfiles"));
  EXPECT_EQ(Lines("ls -A /usr/etc/cfgfiles"), "");
}

TEST_F(ApplyRootTest, AFailedFlashWriteLeavesTheConfiguration) {
  CommandServer tServer;
  ASSERT_TRUE(tServer.Start(kStubs));
  WriteText("/usr/etc/cfgfiles/a.cfg", "a");
  WriteText("/tmp/w/m.json",
            "{\"BoardTypes\": [\"0x3516\"], \"ClearConfig\": 1, \"Items\": ["
            "{\"Type\": 8, \"Target\": \"/tmp/w/first\", \"Text\": \"1\"},"
            "{\"Type\": 1, \"Size\": 4096}]}");  // this root has no "/dev/mtd0"
  ASSERT_EQ(Sh(std::string(kPkgtool) + " build /tmp/w/m.json /tmp/w/updatefile > /dev/null"), 0);
  EXPECT_EQ(Apply("/tmp/w/updatefile"), UPDATA_STATUS_FAILED);
  EXPECT_EQ(ReadFile("/tmp/w/first"), "1");
  EXPECT_EQ(ReadFile("/usr/etc/cfgfiles/a.cfg"), "a");
}

TEST_F(ApplyRootTest, ProgressOfAPackageOver42MBNeitherWrapsNorStepsBack) {
  // Two 48 MiB items; the second is written into a FIFO that the test drains
  // only once it has read the progress of the first one done.
  constexpr uint64_t kItem = 48ull << 20;
  ASSERT_EQ(mkfifo("/tmp/w/fifo", 0600), 0);
  TestPackage tPkg;
  tPkg.aBoards = {0x3516};
  TestItem tFirst = TestNamed(8, "/tmp/w/first", {});
  tFirst.uZeroBytes = kItem;
  TestItem tSecond = TestNamed(8, "/tmp/w/fifo", {});
  tSecond.uZeroBytes = kItem;
  tPkg.Add(tFirst).Add(tSecond);
  ASSERT_TRUE(tPkg.WriteFile("/tmp/w/updatefile"));

  std::thread tDrain;
  bool bHalf = false;
  int nPlateau = -1;
  // Taken before the polls start, so it passes before theirs: then the drain
  // starts all the same and the task can end, and the check below fails
  // instead of the test hanging on a worker that waits for its reader.
  const int64_t nGiveUpMs = Common_GetTickMs() + testsupport::HangGuardMs();
  const int nStatus = Apply("/tmp/w/updatefile", [&](int nProgress) {
    if (bHalf) return;
    // The second item is being written (stage 2: 1 % of it): (48M * 100 + 48M) / 96M.
    if (nProgress >= 50 || Common_GetTickMs() >= nGiveUpMs) {
      bHalf = true;
      nPlateau = nProgress;
      // Read here: a child process would inherit the worker's descriptor of the FIFO.
      tDrain = std::thread([] {
        int nFd = open("/tmp/w/fifo", O_RDONLY | O_CLOEXEC);
        std::vector<char> aBuf(1 << 16);
        uint64_t uTotal = 0;
        for (ssize_t n; uTotal < kItem && (n = read(nFd, aBuf.data(), aBuf.size())) > 0;) uTotal += (uint64_t)n;
        close(nFd);
      });
    }
  });
  if (tDrain.joinable()) tDrain.join();
  EXPECT_EQ(nStatus, UPDATA_STATUS_DONE);
  EXPECT_EQ(nPlateau, 50) << "progress while the second 48 MiB item is written";
  ExpectProgressForwardTo100();
  struct stat tSt;
  ASSERT_EQ(stat("/tmp/w/first", &tSt), 0);
  EXPECT_EQ((uint64_t)tSt.st_size, kItem);
}

// Peak resident memory of a child that validates and applies a file package
// of uBytes (digested zero content written to "/dev/null"), in KiB.
long PeakKiBApplying(uint64_t uBytes) {
  const std::string sPath = "/tmp/w/mem-" + std::to_string(uBytes);
  TestPackage tPkg;
  tPkg.aBoards = {0x3516};
  TestItem tItem = TestNamed(8, "/dev/null", {});
  tItem.uZeroBytes = uBytes;
  tItem.bZeroDigest = true;
  tPkg.Add(tItem);
  if (!tPkg.WriteFile(sPath)) return -1;
  int aPipe[2];
  if (pipe(aPipe) != 0) return -1;
  pid_t nPid = fork();
  if (nPid == 0) {
    close(aPipe[0]);
    UpdataSvrMgr* pMgr = GetUpdataItem();
    const int nHandle = pMgr->CreateTaskFile(sPath.c_str());
    int nStatus = 9;
    if (nHandle > 0) {
      nStatus = testsupport::PollTaskUntilEnd(pMgr, nHandle);
      pMgr->DestroyTask(nHandle);
    }
    long nHwm = -1;
    std::ifstream f("/proc/self/status");
    for (std::string sLine; std::getline(f, sLine);) {
      if (sLine.rfind("VmHWM:", 0) == 0) nHwm = atol(sLine.c_str() + 6);
    }
    if (nStatus != UPDATA_STATUS_DONE) nHwm = -2;
    if (write(aPipe[1], &nHwm, sizeof(nHwm)) != (ssize_t)sizeof(nHwm)) _exit(1);
    _exit(0);
  }
  close(aPipe[1]);
  long nHwm = -1;
  if (read(aPipe[0], &nHwm, sizeof(nHwm)) != (ssize_t)sizeof(nHwm)) nHwm = -1;
  close(aPipe[0]);
  int nWait = 0;
  waitpid(nPid, &nWait, 0);
  unlink(sPath.c_str());
  return nHwm;
}

TEST_F(ApplyRootTest, AFilePackageStreams256MiBInTheMemoryOf16MiB) {
  const long nSmall = PeakKiBApplying(16ull << 20);
  const long nLarge = PeakKiBApplying(256ull << 20);
  ASSERT_GT(nSmall, 0);
  ASSERT_GT(nLarge, 0);
  printf("peak RSS (VmHWM) applying a file package: 16 MiB %ld KiB, 256 MiB %ld KiB, difference %ld KiB\n", nSmall,
         nLarge, nLarge - nSmall);
  EXPECT_LE(nLarge - nSmall, 2048);
}

}  // namespace
