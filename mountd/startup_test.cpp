/*
 * Checks the first-run decision and the version log against files in a private tree that
 * fresh_root builds for each case. Files are seeded with known text before the call, so the result
 * shows whether a log was appended to, replaced or left alone.
 */
#include "mountd/startup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mountd/core/kvo_config.h"
#include "mountd/core/payload.h"
#include "mountd/testing/fresh_root.h"

using namespace mountd::core;
using namespace mountd::testing;
using mountd::first_running_check;
using mountd::first_start_log_path;
using mountd::is_first_run;
using mountd::version_log;
using mountd::version_log_fallback_path;
using mountd::version_log_path;
using mountd::version_text;

namespace {

TEST(FirstRun, ThirtySecondsIsStillTheFirstRunAndThirtyOneIsNot) {
  EXPECT_TRUE(is_first_run(0));
  EXPECT_TRUE(is_first_run(20));
  EXPECT_TRUE(is_first_run(30));
  EXPECT_FALSE(is_first_run(31));
  EXPECT_FALSE(is_first_run(100000));
  EXPECT_TRUE(is_first_run(-1));  // uptime unknown: the flag stays set
}

TEST(FirstRun, TheCheckIsAppendedToTheStartLog) {
  fresh_root root;
  root.write(first_start_log_path, "5 1\n");
  first_running_check();
  std::string log = root.read(first_start_log_path);
  ASSERT_EQ(log.rfind("5 1\n", 0), 0u) << log;
  // The seeded line "5 1\n" is 4 characters long, so parsing at offset 4 reads the line that was
  // just appended.
  long up = 0;
  int flag = -1;
  ASSERT_EQ(sscanf(log.c_str() + 4, "%ld %d\n", &up, &flag), 2) << log;
  // The test does not fix the uptime, so the expected flag is worked out from the uptime that was
  // logged.
  EXPECT_EQ(flag, is_first_run(up) ? 1 : 0);
  EXPECT_EQ(system_status.Get().first_run, flag);
}

TEST(VersionLog, GoesToTheCardOrElseIsAppendedInTmp) {
  {
    fresh_root root;
    root.mkdir("/mnt/mmc");
    root.write(version_log_path, "old contents that are replaced\n");
    version_log();
    EXPECT_EQ(root.read(version_log_path), version_text() + "\n");
    // The fallback is used only when the card write fails, so a successful write must leave no
    // file in /tmp.
    EXPECT_FALSE(root.exists(version_log_fallback_path));
  }
  {
    fresh_root root;  // no card folder
    root.write(version_log_fallback_path, "earlier\n");
    version_log();
    EXPECT_EQ(root.read(version_log_fallback_path), "earlier\n" + version_text() + "\n");
  }
  EXPECT_EQ(version_text().rfind("sub version: ", 0), 0u);
}

TEST(VersionLog, ALinkPlantedInTmpIsNotFollowed) {
  fresh_root root;
  root.write("/victim", "keep\n");
  // No card folder exists here, so version_log turns to the /tmp path, which is now a link to the
  // seeded file.
  std::filesystem::create_symlink(root.path("/victim"), root.path(version_log_fallback_path));
  version_log();
  EXPECT_EQ(root.read("/victim"), "keep\n");
}

// A card carrying a link at version.log (to the configuration, say) or a FIFO there: the target
// is neither truncated nor written, start-up does not wait, and the version goes to /tmp.
TEST(VersionLog, ALinkOrFifoOnTheCardIsRefusedAndTheLogGoesToTmp) {
  for (bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "link");
    // A new tree per round keeps the link and the FIFO from meeting at the same path.
    fresh_root root;
    root.mkdir("/mnt/mmc");
    root.write(kvo_config_path, "{\"Cameratype\": 72}");
    if (fifo) {
      // Opening a FIFO for writing normally blocks until a reader appears, and none does here, so
      // a version_log that waited would hang the test.
      ASSERT_EQ(mkfifo(root.path(version_log_path).c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(root.path(kvo_config_path), root.path(version_log_path));
    }
    version_log();
    // Decisive in the link round, where the configuration file is the link's target.
    EXPECT_EQ(root.read(kvo_config_path), "{\"Cameratype\": 72}");
    EXPECT_EQ(root.read(version_log_fallback_path), version_text() + "\n");
  }
}

}  // namespace
