/*
 * Runs the wallet commands against a real temporary folder and checks the bytes, the mode bits and
 * the file names they leave behind. The data folder doesn't exist at the start of a test: either
 * wallet_set makes it, or the test makes it first and plants files there. Commands go through the
 * dispatcher by name, while the tests that need a fixed clock call save_wallet directly with a
 * time in seconds.
 */
#include "main/app/wallet.h"

#include <fstream>
#include <set>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/fixture.h"

namespace quorvel {
namespace {
namespace fs = std::filesystem;

const std::string kKey = "0x" + std::string(64, 'a');
const std::string kKey2 = "0x" + std::string(64, 'b');
const std::string kAddr = "0x" + std::string(40, 'c');
const std::string kSecret = "0x" + std::string(64, 'd');

// Spells the expected file out by hand rather than through the JSON library, so that member order,
// indent and the missing final newline are pinned. An empty secret leaves that member out
// altogether.
std::string file_of(const std::string& address, const std::string& key, const std::string& secret = "") {
  std::string text = "{\n  \"address\": \"" + address + "\",\n  \"key\": \"" + key + "\"";
  if (!secret.empty()) text += ",\n  \"secret\": \"" + secret + "\"";
  return text + "\n}";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set after the bytes are written, so the process's umask has no say in it.
void write(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, static_cast<fs::perms>(mode));
}

// The mask drops the file-type bits and keeps the permission, set-id and sticky bits, so a plain
// owner-only file compares equal to 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct Wallet : ::testing::Test {
  testing::Fixture f;
  testing::TempDir tmp;
  fs::path dir;
  fs::path file;
  void SetUp() override {
    dir = tmp.path / "data";
    f.shell.data = dir;
    file = dir / "wallet.json";
  }
  Answer run(const std::string& name, json args = json::object()) { return testing::run_command(f, name, std::move(args)); }
};

TEST_F(Wallet, StoresTrimmedLowerCaseValuesWithTheExactBytes) {
  struct Case {
    json args;
    std::string bytes;
  };
  // Trimming takes blanks, tabs, newlines and the no-break space, and lower-casing covers the 0X
  // prefix as well as the digits. In the last row 22 mixed digits plus 42 zeros make the 64 a key
  // needs.
  const std::vector<Case> cases = {
      {{{"key", kKey}, {"address", kAddr}}, file_of(kAddr, kKey)},
      {{{"key", kKey}, {"address", kAddr}, {"secret", kSecret}}, file_of(kAddr, kKey, kSecret)},
      {{{"key", "  0X" + std::string(64, 'A') + "\n"}, {"address", "\t0X" + std::string(40, 'C') + " "}},
       file_of(kAddr, kKey)},
      {{{"key", "\u00a0" + kKey}, {"address", kAddr}, {"secret", " 0X" + std::string(64, 'D') + " "}},
       file_of(kAddr, kKey, kSecret)},
      {{{"key", "0x0123456789ABCDEFabcdef" + std::string(42, '0')}, {"address", kAddr}},
       file_of(kAddr, "0x0123456789abcdefabcdef" + std::string(42, '0'))},
  };
  for (const auto& c : cases) {
    // Starting without the folder makes wallet_set create it, and keeps an earlier row's wallet
    // from adding a backup to the names compared below.
    fs::remove_all(dir);
    Answer a = run("wallet_set", c.args);
    ASSERT_FALSE(a.is_error()) << a.data;
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(read(file), c.bytes) << c.args.dump();
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"wallet.json"});  // no temporary file left
  }
}

TEST_F(Wallet, RefusesMalformedValuesAndWritesNothing) {
  // Each row breaks one rule: too few or too many digits, a letter outside hex, no 0x prefix, or a
  // blank after the prefix where trimming can't reach it. The 66 letters have the right total
  // length and still fail for want of the prefix. An empty secret is refused too, unlike an absent
  // or null one.
  const std::vector<json> cases = {
      {{"key", "0x" + std::string(63, 'a')}, {"address", kAddr}},
      {{"key", "0x" + std::string(65, 'a')}, {"address", kAddr}},
      {{"key", "0x" + std::string(63, 'a') + "g"}, {"address", kAddr}},
      {{"key", std::string(66, 'a')}, {"address", kAddr}},
      {{"key", ""}, {"address", kAddr}},
      {{"key", kKey}, {"address", "0x" + std::string(41, 'c')}},
      {{"key", kKey}, {"address", "0x" + std::string(39, 'c')}},
      {{"key", kKey}, {"address", kKey}},
      {{"key", "0x " + std::string(64, 'a')}, {"address", kAddr}},
      {{"key", kKey}, {"address", kAddr}, {"secret", std::string(64, 'd')}},
      {{"key", kKey}, {"address", kAddr}, {"secret", ""}},
      {{"key", kKey}, {"address", kAddr}, {"secret", "0x" + std::string(63, 'd') + "z"}},
  };
  fs::create_directories(dir);
  // The wallet in place has another key and a secret, so a write by a refused call would show in
  // the bytes.
  const std::string before = file_of(kAddr, kKey2, kSecret);
  write(file, before);
  for (const auto& args : cases) {
    Answer a = run("wallet_set", args);
    EXPECT_EQ(a.data, "That isn't a key.") << args.dump();
    EXPECT_EQ(read(file), before);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"wallet.json"}) << args.dump();
  }
  // Nor is the data folder made for a refused call.
  fs::remove_all(dir);
  EXPECT_EQ(run("wallet_set", cases.front()).data, "That isn't a key.");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Wallet, KeepsTheSecretForTheSameKeyOnly) {
  fs::create_directories(dir);
  // A stored secret is kept exactly as it was written, upper-case digits included.
  const std::string mixed = "0x" + std::string(32, 'E') + std::string(32, 'e');
  write(file, file_of(kAddr, kKey, mixed));
  ASSERT_FALSE(run("wallet_set", {{"key", kKey}, {"address", kAddr}}).is_error());
  EXPECT_EQ(read(file), file_of(kAddr, kKey, mixed));
  // The key is normalised before it is compared with the stored one, so this spelling counts as
  // the same key, and a null secret acts like an absent one.
  ASSERT_FALSE(run("wallet_set", {{"key", " 0X" + std::string(64, 'A')}, {"address", kAddr}, {"secret", nullptr}}).is_error());
  EXPECT_EQ(read(file), file_of(kAddr, kKey, mixed));

  ASSERT_FALSE(run("wallet_set", {{"key", kKey2}, {"address", kAddr}}).is_error());
  EXPECT_EQ(read(file), file_of(kAddr, kKey2));

  // A stored secret of the wrong form is dropped, not carried on.
  write(file, "{\"key\":\"" + kKey + "\",\"secret\":\"0X" + std::string(64, 'd') + "\"}");
  ASSERT_FALSE(run("wallet_set", {{"key", kKey}, {"address", kAddr}}).is_error());
  EXPECT_EQ(read(file), file_of(kAddr, kKey));
}

TEST_F(Wallet, EveryWalletFileIsOwnerOnly) {
  fs::create_directories(dir);
  write(file, file_of(kAddr, kKey), 0644);
  write(dir / "wallet.part", "left over from a crash", 0666);
  ::umask(0);
  // With the umask cleared nothing narrows the modes by accident, so 0600 has to come from the
  // save itself.
  ASSERT_FALSE(run("wallet_set", {{"key", kKey2}, {"address", kAddr}}).is_error());
  ::umask(022);
  auto names = names_in(dir);
  // One is wallet.json, the other the backup of the wallet it replaced, whose name depends on the
  // current time and so isn't spelt out here.
  EXPECT_EQ(names.size(), 2u);
  for (const auto& name : names) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  EXPECT_FALSE(fs::exists(dir / "wallet.part"));
}

// A backup is named after the second, and a number from 2 up is added when that name is taken by
// other bytes. At 1000 the second save puts a in wallet-1000.json, the third puts b in the -2 file
// and the fourth puts c in the -3 file, even though the fourth writes the same wallet again.
TEST_F(Wallet, KeepsEveryEarlierWalletEvenWithinOneSecond) {
  auto save = [&](const std::string& key, std::time_t now) {
    ASSERT_TRUE(save_wallet(file, key, kAddr, std::nullopt, now).ok());
  };
  const std::string a = file_of(kAddr, kKey), b = file_of(kAddr, kKey2), c = file_of(kAddr, "0x" + std::string(64, '3'));
  save(kKey, 1000);
  EXPECT_EQ(names_in(dir), std::set<std::string>{"wallet.json"});
  save(kKey2, 1000);
  save("0x" + std::string(64, '3'), 1000);
  save("0x" + std::string(64, '3'), 1000);
  EXPECT_EQ(read(dir / "wallet-1000.json"), a);
  EXPECT_EQ(read(dir / "wallet-1000-2.json"), b);
  EXPECT_EQ(read(dir / "wallet-1000-3.json"), c);
  // The same bytes again in the same second: the copy that holds them is enough.
  save("0x" + std::string(64, '3'), 1000);
  EXPECT_EQ(names_in(dir).size(), 4u);
  save(kKey, 1001);
  EXPECT_EQ(read(dir / "wallet-1001.json"), c);
  save(kKey, -5);  // a clock before 1970 counts as 0
  EXPECT_EQ(read(dir / "wallet-0.json"), a);
  EXPECT_EQ(read(file), a);
  for (const auto& name : names_in(dir)) EXPECT_EQ(mode_of(dir / name), 0600u) << name;
}

TEST_F(Wallet, AnOlderCopyOfTheSameSecondBecomesOwnerOnly) {
  fs::create_directories(dir);
  const std::string a = file_of(kAddr, kKey);
  write(file, a);
  // This copy already holds the bytes to be kept, so no wallet-7-2.json is made, but its mode must
  // still be narrowed.
  write(dir / "wallet-7.json", a, 0644);
  ASSERT_TRUE(save_wallet(file, kKey2, kAddr, std::nullopt, 7).ok());
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"wallet.json", "wallet-7.json"}));
  EXPECT_EQ(mode_of(dir / "wallet-7.json"), 0600u);
}

TEST_F(Wallet, FailuresOfTheFolder) {
  // Without a data folder saving is an error, while reading answers null just as for a wallet not
  // yet saved.
  f.shell.data.reset();
  EXPECT_EQ(run("wallet_set", {{"key", kKey}, {"address", kAddr}}).data, "no data folder");
  EXPECT_EQ(run("wallet_get").value, nullptr);

  // A file where the data folder should be.
  f.shell.data = tmp.path / "blocked" / "data";
  write(tmp.path / "blocked", "x");
  Answer a = run("wallet_set", {{"key", kKey}, {"address", kAddr}});
  EXPECT_TRUE(a.is_error());
  EXPECT_EQ(a.data, "Not a directory");

  // The dispatcher checks the arguments' kinds.
  f.shell.data = dir;
  EXPECT_EQ(run("wallet_set", {{"key", kKey}}).data,
            "invalid args `address` for command `wallet_set`: command wallet_set missing required key address");
}

TEST_F(Wallet, GetHandsBackWhateverJsonTheFileHolds) {
  EXPECT_EQ(run("wallet_get").value, nullptr);  // no folder, no file
  fs::create_directories(dir);
  // Bytes that don't parse, a lone 0xff inside a string included, read as null without an error;
  // whatever does parse is returned with no check of its shape.
  const std::vector<std::pair<std::string, json>> cases = {
      {"", nullptr},
      {"not json", nullptr},
      {"{\"key\":", nullptr},
      {"{\"key\": \"\xff\"}", nullptr},
      {"[1, 2]", json::array({1, 2})},
      {"\"text\"", "text"},
      {file_of(kAddr, kKey, kSecret), json{{"address", kAddr}, {"key", kKey}, {"secret", kSecret}}},
  };
  for (const auto& [bytes, value] : cases) {
    write(file, bytes);
    Answer a = run("wallet_get");
    EXPECT_FALSE(a.is_error());
    EXPECT_EQ(a.value, value) << bytes;
  }
  ASSERT_FALSE(run("wallet_set", {{"key", kKey2}, {"address", kAddr}}).is_error());
  EXPECT_EQ(run("wallet_get").value, (json{{"address", kAddr}, {"key", kKey2}}));
}

}  // namespace
}  // namespace quorvel
