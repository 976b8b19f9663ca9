/*
 * Checks loading, saving and decoding of channel records, mostly through real files in a temporary
 * folder. The fixture first loads from that folder, because the remembered path outlives a single
 * test: a save, or a load with an empty path, goes wherever the last load pointed. Tests that only
 * turn text into records and back do without the fixture and touch no file. Expected records come
 * from the built-in channels or a default Config, so a field lost or changed on the way shows up
 * as a plain inequality. The last test runs a writer and a reader thread against repeated saves.
 */
#include "visiond/ax/ax/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/temp_dir.h"
#include "visiond/ax/ax/util.h"

namespace ax {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The stream closes on return, so the whole text is in the file
// before the caller loads it.
void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes googletest skip the test body, so no test runs with an unusable
    // folder.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ / "config.json";
    // Point the remembered path into this folder.
    LoadText("[]");
  }

  // Loads `text` through the file, so the remembered path is ours.
  Configs LoadText(const std::string& text) {
    WriteFile(path_, text);
    return LoadConfigs(path_.string());
  }

  // Copies the records out, because comparing two lists directly would compare their pointers and
  // not the values behind them.
  static std::vector<Config> Values(const Configs& list) {
    std::vector<Config> v;
    for (const auto& c : list) v.push_back(c->Get());
    return v;
  }

  testkit::TempDir tmp_;
  fs::path dir_;
  fs::path path_;
};

TEST_F(ConfigFileTest, MixedCaseFileIsSavedInTheCanonicalFormByteForByte) {
  // SetUp has already written "[]" to this path, so the copy must be allowed to overwrite it.
  fs::copy_file(fs::path(AX_TESTDATA) / "config_mixed_case.json", path_, fs::copy_options::overwrite_existing);
  Configs list = LoadConfigs(path_.string());
  ASSERT_EQ(list.size(), 5u);

  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success.
  ASSERT_FALSE(SaveConfigs(list));
  EXPECT_EQ(ReadFile(path_), ReadFile(fs::path(AX_TESTDATA) / "config_mixed_case.golden.json"));

  // The written file is not world-writable and no temporary file is left behind.
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Saving again from the golden text changes nothing.
  Configs again = LoadConfigs(path_.string());
  ASSERT_FALSE(SaveConfigs(again));
  EXPECT_EQ(ReadFile(path_), ReadFile(fs::path(AX_TESTDATA) / "config_mixed_case.golden.json"));
}

TEST_F(ConfigFileTest, SavingResetsZoomsAndPipModeOnlyInTheWrittenFile) {
  // All three values differ from the 1, 1 and 0 that a save writes, so the reset is visible in the
  // file and its absence is visible in the live record.
  Configs list = LoadText(R"([{"Src": "vin://imx415", "DigitalZoom": 2.5, "OpticalZoom": 10, "PipMode": 2}])");
  ASSERT_FALSE(SaveConfigs(list));

  Config live = list[0]->Get();
  EXPECT_EQ(live.DigitalZoom, 2.5);
  EXPECT_EQ(live.OpticalZoom, 10);
  EXPECT_EQ(live.PipMode, 2);

  // An empty path keeps the remembered one, so this reads the file just saved.
  Config saved = LoadConfigs("")[0]->Get();
  EXPECT_EQ(saved.DigitalZoom, 1);
  EXPECT_EQ(saved.OpticalZoom, 1);
  EXPECT_EQ(saved.PipMode, 0);
}

TEST_F(ConfigFileTest, UnreadableOrUndecodableFileGivesTheBuiltInChannelsAndOneLogLine) {
  // Some rows sit just past a limit: 3000000000 exceeds the 2147483647 of a 32-bit int, 1e39
  // exceeds the float maximum of about 3.4e38, and the last row has 17 empty objects against a
  // kMaxConfigs of 16.
  const struct {
    const char* name;
    const char* text;  // nullptr: no file
    const char* logged;
  } cases[] = {
      {"missing file", nullptr, "No such file or directory"},
      {"empty file", "", "parse error"},
      {"broken text", "[{\"Src\": ", "parse error"},
      {"object instead of array", "{\"Src\": \"vin://x\"}", "cannot unmarshal object into Configs"},
      {"null element", "[{\"Src\": \"vin://x\"}, null]", "channel 1 is null"},
      {"element not an object", "[5]", "cannot unmarshal number into Config"},
      {"wrong type", "[{\"Bitrate\": \"fast\"}]", "cannot unmarshal string into Config.Bitrate of type int"},
      {"fraction for int", "[{\"Width\": 1.5}]", "cannot unmarshal number 1.5 into Config.Width of type int"},
      {"int out of range", "[{\"Width\": 3000000000}]", "number 3000000000 into Config.Width"},
      {"float32 out of range", "[{\"Detect\": {\"ProbThreshold\": 1e39}}]",
       "Config.Detect.ProbThreshold of type float32"},
      {"bad class name", "[{\"Detect\": {\"Classes\": [\"car\", 7]}}]", "Config.Detect.Classes[] of type string"},
      {"more channels than a device has", "[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]",
       "17 channels, at most 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the missing-file row would find the text that SetUp or an earlier row wrote.
    fs::remove(path_);
    if (c.text) WriteFile(path_, c.text);
    // Capture starts after the file is prepared, so the text counted below comes from the load
    // alone.
    testing::internal::CaptureStderr();
    Configs list = LoadConfigs(path_.string());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Values(list), BuiltinConfigs());
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_THAT(log, HasSubstr(c.logged));
  }
}

// An empty array is a valid list and must not trigger the fallback to the built-in channels.
TEST_F(ConfigFileTest, EmptyArrayGivesNoChannels) {
  EXPECT_TRUE(LoadText("[]").empty());
  ASSERT_FALSE(SaveConfigs({}));
  EXPECT_EQ(ReadFile(path_), "[]\n");
}

TEST_F(ConfigFileTest, DummyAndCopyChannelsKeepOnlyTheirKeys) {
  // Both records start from a full built-in channel and set further fields, so each key that the
  // short element form drops has a value to lose.
  Config dummy = BuiltinConfigs()[0];
  dummy.Src = "dummy://";
  dummy.Detect.Enable = true;
  Config copy = BuiltinConfigs()[0];
  copy.Src = "copy://?chn=0";
  copy.Detect.Enable = true;
  copy.Track.Enable = true;
  copy.InfoOsd = true;
  copy.Dvr = true;
  copy.RtspPath = "sub";
  ASSERT_FALSE(SaveConfigs(MakeConfigs({dummy, copy})));

  std::vector<Config> back = Values(LoadConfigs(path_.string()));
  ASSERT_EQ(back.size(), 2u);
  // Keys absent from the file leave a decoded record at its defaults, so only Src differs from a
  // fresh Config.
  Config wantDummy;
  wantDummy.Src = "dummy://";
  EXPECT_EQ(back[0], wantDummy);

  // Detect, Track and InfoOsd were set above but stay at their defaults here, since the copy form
  // does not write them.
  Config wantCopy;
  wantCopy.Src = copy.Src;
  wantCopy.Hdmi = copy.Hdmi;
  wantCopy.Rtsp = copy.Rtsp;
  wantCopy.RtspPath = copy.RtspPath;
  wantCopy.Dvr = copy.Dvr;
  wantCopy.Type = copy.Type;
  wantCopy.Bitrate = copy.Bitrate;
  wantCopy.RcMode = copy.RcMode;
  wantCopy.Framerate = copy.Framerate;
  wantCopy.Width = copy.Width;
  wantCopy.Height = copy.Height;
  EXPECT_EQ(back[1], wantCopy);
}

TEST_F(ConfigFileTest, RecordThatCannotBeWrittenFailsTheSaveAndLeavesTheFile) {
  const std::string before = "[]\n";
  const struct {
    const char* name;
    // Lambdas without captures convert to a plain function pointer, which keeps the table a simple
    // array.
    void (*spoil)(Config&);
    const char* error;
  } cases[] = {
      {"Src not a URL", [](Config& c) { c.Src = "vin://imx%zz"; }, "invalid URL escape \"%zz\""},
      {"Src with a control character", [](Config& c) { c.Src = "vin://a\nb"; }, "invalid control character"},
      {"NaN", [](Config& c) { c.Detect.ShowThreshold = NAN; }, "json: unsupported value: NaN"},
      {"infinity", [](Config& c) { c.Track.IoUThreshold = -INFINITY; }, "json: unsupported value: -Inf"},
      {"float32 infinity", [](Config& c) { c.Detect.NmsThreshold = INFINITY; }, "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the same known text, so a save that wrote anything would show in the
    // comparison below.
    WriteFile(path_, before);
    LoadConfigs(path_.string());
    std::vector<Config> values = BuiltinConfigs();
    // Only the second record is spoiled. The good one before it must not reach the file either.
    c.spoil(values[1]);
    Configs list = MakeConfigs(values);
    Error err = SaveConfigs(list);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.str(), HasSubstr(c.error));
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_EQ(String(list), "");
    EXPECT_EQ(values[1].String(), "");
    EXPECT_FALSE(MarshalConfigs(list, JsonStyle::Compact).ok());
  }
}

TEST_F(ConfigFileTest, FileSystemErrorsAreReported) {
  // This load fails and falls back, yet the path is still remembered, so the save below aims at a
  // folder that does not exist.
  LoadConfigs((dir_ / "missing" / "config.json").string());
  Error err = SaveConfigs(MakeConfigs(BuiltinConfigs()));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "open " + (dir_ / "missing" / "config.json").string() + ": No such file or directory");
}

TEST(ConfigText, AmpersandAndAngleBracketsStayPlainInTheFileAndAreEscapedInReplies) {
  Configs list = MakeConfigs(BuiltinConfigs());
  std::string file = String(list);
  EXPECT_THAT(file, HasSubstr("\"Src\": \"pip://?chn0=0&chn1=1\""));
  EXPECT_EQ(file.back(), '\n');

  Result<std::string> reply = MarshalConfigs(list, JsonStyle::Compact);
  ASSERT_TRUE(reply.ok());
  // The doubled backslash stands for one in the text: the compact style writes "&" as a
  // six-character JSON escape, which a parser turns back into "&".
  EXPECT_THAT(reply.value(), HasSubstr("\"Src\":\"pip://?chn0=0\\u0026chn1=1\""));
  EXPECT_THAT(reply.value(), HasSubstr("{\"Src\":\"copy://?chn=2\",\"Hdmi\":false,\"Rtsp\":true,"));
  EXPECT_NE(reply.value().back(), '\n');

  // Both forms read back as the same records.
  EXPECT_EQ(DecodeConfigs(file).value(), BuiltinConfigs());
  EXPECT_EQ(DecodeConfigs(reply.value()).value(), BuiltinConfigs());
}

// The scheme is matched without regard to case when the element form is chosen, while Src keeps
// its spelling.
TEST(ConfigText, OneRecordIsWrittenInItsFileForm) {
  Config c;
  c.Src = "DUMMY://";
  EXPECT_EQ(c.String(), "{\n    \"Src\": \"DUMMY://\"\n}\n");
  EXPECT_EQ(c.MarshalJSON().value(), c.String());
}

TEST(ConfigDecode, KeysMatchWithoutRegardToCaseAndAnExactMatchWins) {
  // The last two rows put the exact key last and first, so neither "last one wins" nor "first one
  // wins" would pass both.
  const struct {
    const char* json;
    const char* src;
  } cases[] = {
      {R"({"src": "a://"})", "a://"},
      {R"({"SRC": "a://"})", "a://"},
      {R"({"sRc": "a://", "Src": "b://"})", "b://"},
      {R"({"Src": "b://", "SRC": "a://"})", "b://"},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_FALSE(DecodeConfig(ParseJson(c.json).value(), cfg));
    EXPECT_EQ(cfg.Src, c.src) << c.json;
  }
}

// Two values are wrong here. Bitrate comes first in the text, but Detect precedes it in field
// order, so the error names Detect.Enable.
TEST(ConfigDecode, WrongTypeIsReportedWhileTheOtherKeysAreApplied) {
  Config cfg = BuiltinConfigs()[0];
  Error err =
      DecodeConfig(ParseJson(R"({"Bitrate": "x", "Width": 1280, "Detect": {"Enable": 1, "Model": "m"}})").value(), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "json: cannot unmarshal number 1 into Config.Detect.Enable of type bool");
  // The rejected "x" leaves the built-in bitrate in place.
  EXPECT_EQ(cfg.Bitrate, 10240);
  EXPECT_EQ(cfg.Width, 1280);
  EXPECT_EQ(cfg.Detect.Model, "m");
  EXPECT_FALSE(cfg.Detect.Enable);
  EXPECT_EQ(cfg.Height, 2160);  // absent keys keep their values
}

TEST(ConfigDecode, NullLeavesFieldsAndClearsOnlyTheClassList) {
  Config cfg = BuiltinConfigs()[0];
  // The list needs content first, otherwise clearing it could not be told from leaving it alone.
  cfg.Detect.Classes = std::vector<std::string>{"car"};
  const Config before = cfg;
  ASSERT_FALSE(DecodeConfig(nlohmann::json(nullptr), cfg));
  EXPECT_EQ(cfg, before);
  ASSERT_FALSE(DecodeConfig(ParseJson(R"({"Src": null, "Detect": {"Classes": null}, "Track": null})").value(), cfg));
  EXPECT_EQ(cfg.Src, before.Src);
  EXPECT_FALSE(cfg.Detect.Classes.has_value());
}

// Writers change Width and Height together; every snapshot and every saved file must show
// them equal, whatever the interleaving.
TEST_F(ConfigFileTest, SaveNeverSeesAHalfChangedRecord) {
  Configs list = LoadText(R"([{"Src": "vin://imx415", "Width": 0, "Height": 0}, {"Src": "dummy://"}])");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); i++) {
      // Both fields change inside one Update call and so under one lock. Two calls would let a
      // snapshot fall between them.
      list[0]->Update([&](Config& c) {
        c.Width = i;
        c.Height = i;
      });
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      Config c = list[0]->Get();
      ASSERT_EQ(c.Width, c.Height);
    }
  });
  for (int i = 0; i < 50; i++) {
    ASSERT_FALSE(SaveConfigs(list));
    // Decoding the whole file each round also catches torn text, which would fail to parse.
    Result<std::vector<Config>> saved = DecodeConfigs(Cat(path_.string()).value());
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved.value()[0].Width, saved.value()[0].Height);
  }
  // Both loops run until this flag is set, so it must come before the joins or they would wait
  // forever.
  stop = true;
  writer.join();
  reader.join();
}

}  // namespace
}  // namespace ax
