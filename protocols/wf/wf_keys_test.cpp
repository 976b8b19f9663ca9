/*
 * Runs load_keys against real files in a fresh temporary folder for each test, covering
 * permissions, file types and content. Every refusal must leave the default key in place and give
 * a reason, and for bad content that reason must not repeat the digits. It relies on POSIX calls
 * for modes, links and FIFOs.
 */
#include "protocols/wf/wf_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Covers a comment, a blank line, '=' with and without spaces, both letter cases and a CRLF
// ending.
const std::string good_text =
    "# site pair\n"
    "key = 000102030405060708090a0b0c0d0e0f\n"
    "\n"
    "iv=F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\r\n";

class WfKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable array.
    char tmpl[] = "/tmp/wf-keys-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/wf_key";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write(const std::string& text, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. chmod then sets the exact mode, whatever the umask.
    std::ofstream(path_, std::ios::trunc) << text;
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
  }

  std::string dir_, path_;
};

TEST_F(WfKeyFile, AnOwnerOnlyFileGivesItsPair) {
  // 0600 comes first: once the file is 0400, an ordinary user could not open it for writing again.
  for (mode_t mode : {0600, 0400}) {
    write(good_text, mode);
    wf::key_load k = wf::load_keys(path_);
    EXPECT_EQ(k.source, wf::key_source::file) << std::oct << mode << " " << k.error;
    EXPECT_EQ(k.value.key[1], 0x01);
    EXPECT_EQ(k.value.key[15], 0x0F);
    EXPECT_EQ(k.value.iv[0], 0xF0);
    EXPECT_EQ(k.value.iv[15], 0xFF);
  }
}

TEST_F(WfKeyFile, NoFileGivesTheDefaultPair) {
  wf::key_load k = wf::load_keys(path_);
  EXPECT_EQ(k.source, wf::key_source::missing);
  EXPECT_EQ(k.value.key, wf::default_keys.key);
  EXPECT_EQ(k.value.iv, wf::default_keys.iv);
}

TEST_F(WfKeyFile, AFileOthersMayReachIsRefused) {
  // 0700 is here too: an execute bit is refused even when it is the owner's.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0606, 0700, 0601}) {
    write(good_text, mode);
    wf::key_load k = wf::load_keys(path_);
    EXPECT_EQ(k.source, wf::key_source::refused) << std::oct << mode;
    EXPECT_EQ(k.value.key, wf::default_keys.key);
    EXPECT_NE(k.error.find("0600"), std::string::npos) << k.error;
  }
}

TEST_F(WfKeyFile, ALinkAFolderOrAFifoIsRefusedWithoutWaiting) {
  // The link's target is a file that would load, so only the link itself can be the cause of the
  // refusal.
  write(good_text, 0600);
  const std::string link = dir_ + "/link", fifo = dir_ + "/fifo";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a careless open would
  // hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {link, dir_, fifo}) {
    wf::key_load k = wf::load_keys(p);
    EXPECT_EQ(k.source, wf::key_source::refused) << p;
    EXPECT_FALSE(k.error.empty()) << p;
    EXPECT_EQ(k.value.key, wf::default_keys.key) << p;
  }
}

TEST_F(WfKeyFile, BadContentIsRefusedWithoutQuotingIt) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"key = 000102030405060708090a0b0c0d0e0f\n", "no iv line"},
      {"iv = 000102030405060708090a0b0c0d0e0f\n", "no key line"},
      {"key = 000102030405060708090a0b0c0d0e\niv = 000102030405060708090a0b0c0d0e0f\n", "key is not 32"},
      {"key = 000102030405060708090a0b0c0d0e0g\niv = 000102030405060708090a0b0c0d0e0f\n", "key is not 32"},
      {"secret 000102030405060708090a0b0c0d0e0f\n", "line 1 is neither"},
      {"", "no key line"},
  };
  for (const auto& c : cases) {
    write(c.text, 0600);
    wf::key_load k = wf::load_keys(path_);
    EXPECT_EQ(k.source, wf::key_source::refused) << c.text;
    EXPECT_NE(k.error.find(c.reason), std::string::npos) << k.error;
    // The values used above share these leading digits, so finding them would mean the error
    // quotes the file.
    EXPECT_EQ(k.error.find("0001020304"), std::string::npos) << k.error;
    EXPECT_EQ(k.value.key, wf::default_keys.key);
  }
}

}  // namespace
