/*
 * Checks sealing and opening from end to end: keys and texts go through real encryption under a
 * key file in a temporary folder, and come back equal or fail with the expected error. Where the
 * machine cannot be made to misbehave, a test points cryptProtect or cryptUnprotect at a lambda
 * instead. Those pointers and the key path are process-wide state, so the fixture has to reset
 * them after a test. The recurring question is which of ErrSealed and ErrUnavailable comes out,
 * because callers discard the stored value on the first and keep it on the second.
 */
#include "engine/internal/secret/seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/secret/protect.h"

namespace vrx::secret {
namespace {

namespace fs = std::filesystem;

const std::string_view magic = "vrx-sealed-1\n";

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Every test seals under its own machine key in a fresh folder, and gets the
// system functions back as they were.
class Sealing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrx-secret-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetMachineKeyPath(keyPath());
  }
  void TearDown() override {
    SetMachineKeyPath("");
    cryptProtect = machineProtect;
    cryptUnprotect = machineUnprotect;
    fs::remove_all(dir_);
  }
  // SetUp does not make the "keys" folder, so the first seal has to create it along with the file.
  std::string keyPath(std::string_view name = "machine.key") const { return (dir_ / "keys" / name).string(); }

  fs::path dir_;
};

TEST_F(Sealing, KeysAndTextsComeBackEqual) {
  auto key = RandomKey().value();
  auto sealed = SealKey(key);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(sealed->data()), magic.size()), magic);
  auto back = UnsealKey(*sealed);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Equal(key));

  // A fresh nonce each time: the same key never seals to the same bytes.
  auto again = SealKey(key).value();
  EXPECT_NE(again, *sealed);
  EXPECT_TRUE(UnsealKey(again)->Equal(key));

  Text text = NewText("proxy password");
  auto sealedText = SealText(text);
  ASSERT_TRUE(sealedText);
  auto textBack = UnsealText(*sealedText);
  ASSERT_TRUE(textBack);
  EXPECT_EQ(textBack->Reveal(), "proxy password");

  struct stat st;
  ASSERT_EQ(::stat(keyPath().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is the 32 raw key bytes with no header; readKey refuses any other size.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(fs::path(keyPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Sealing, MisuseNeverReachesTheSystem) {
  // Only a lambda without captures converts to the plain ProtectFunc pointer, so the counter is
  // static, and it is reset because a static outlives one run of the test.
  static int calls;
  calls = 0;
  cryptProtect = [](std::span<const uint8_t>, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
    ++calls;
    return std::vector<uint8_t>{};
  };
  auto k = SealKey(Key());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), ErrKeySize);
  auto t = SealText(NewText(""));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), ErrEmpty);
  EXPECT_EQ(calls, 0);
}

TEST_F(Sealing, ForeignOrDamagedValuesAreSealedNotUnavailable) {
  auto key = RandomKey().value();
  auto good = SealKey(key).value();

  // Without the prefix it is exactly ErrSealed, nothing wrapped.
  for (auto plain : {bytes("twelve bytes"), bytes("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), bytes("")}) {
    // "twelve bytes" is one byte shorter than the 13-byte prefix, so unseal must stop at its size
    // check before comparing.
    auto r = UnsealKey(plain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrSealed);
  }

  auto damaged = good;
  // Past the prefix come 24 nonce bytes, so offset 30 is ciphertext byte 6; one flipped bit there
  // makes the tag check fail.
  damaged[magic.size() + 30] ^= 1;
  // Leaves 20 blob bytes, under the minimum of 24 for the nonce plus 16 for the tag, so the length
  // check rejects it before any key is loaded.
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + magic.size() + 20);
  // The same plaintext sealed with other entropy.
  const std::string_view otherEntropy = "some other entropy";
  // SealKey has its entropy built in, so this blob is made directly and given the prefix by hand;
  // only authentication is left to fail.
  auto foreignBlob = machineProtect(key.Reveal(), bytes(otherEntropy)).value();
  auto foreign = bytes(magic);
  foreign.insert(foreign.end(), foreignBlob.begin(), foreignBlob.end());

  for (const auto& [name, sealed] : {std::pair{"damaged", damaged}, {"truncated", truncated}, {"other entropy", foreign}}) {
    auto r = UnsealKey(sealed);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(errs::Is(r.error(), ErrSealed)) << name << ": " << r.error().Message();
    EXPECT_FALSE(errs::Is(r.error(), ErrUnavailable)) << name;
  }

  // A machine without a key: opening makes none, and nothing can open.
  SetMachineKeyPath(keyPath("other-machine.key"));
  auto r = UnsealKey(good);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrSealed));
  EXPECT_FALSE(errs::Is(r.error(), ErrUnavailable));
  EXPECT_EQ(r.error().Message(), "secret: sealed data is corrupt or was sealed elsewhere: machine key " +
                                     keyPath("other-machine.key") + " does not exist");
  EXPECT_FALSE(fs::exists(keyPath("other-machine.key")));

  // Another machine: its own key file.
  ASSERT_TRUE(SealKey(key));
  // The seal above created the second key file, so the failure now comes from the tag check and
  // not from a missing file.
  r = UnsealKey(good);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrSealed));
  EXPECT_EQ(r.error().Message(),
            "secret: sealed data is corrupt or was sealed elsewhere: "
            "machine key: sealed blob does not open with this machine's key");
}

TEST_F(Sealing, ContentOfTheWrongShapeIsSealed) {
  // 31 bytes of content cannot be a key.
  auto sealed = SealText(NewText(std::string(31, 'k'))).value();
  // The blob opens correctly; it is NewKey that refuses 31 bytes, and UnsealKey wraps that error,
  // so both errors match below.
  auto k = UnsealKey(sealed);
  ASSERT_FALSE(k);
  EXPECT_TRUE(errs::Is(k.error(), ErrSealed));
  EXPECT_TRUE(errs::Is(k.error(), ErrKeySize));

  // An empty content is no text; only a replaced system can produce one.
  cryptUnprotect = [](std::span<const uint8_t>, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>{};
  };
  // The prefix must be right, or unseal would return before it reaches the replaced function.
  auto t = UnsealText(bytes("vrx-sealed-1\nblob"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(errs::Is(t.error(), ErrSealed));
  EXPECT_EQ(t.error().Message(), "secret: sealed data is corrupt or was sealed elsewhere: an empty text");
}

TEST_F(Sealing, SystemFailuresAreUnavailable) {
  const Error io = errs::FromCode(std::make_error_code(std::errc::io_error), "disk on fire");
  static Error failure;
  // Static for the same reason as a counter would be: the lambda may not capture, yet has to
  // return this error.
  failure = io;
  auto fail = [](std::span<const uint8_t>, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> { return failure; };
  cryptProtect = fail;
  cryptUnprotect = fail;

  auto s = SealKey(RandomKey().value());
  ASSERT_FALSE(s);
  EXPECT_TRUE(errs::Is(s.error(), ErrUnavailable));
  EXPECT_TRUE(errs::Is(s.error(), io));
  EXPECT_EQ(s.error().Message(), "secret: the system's data protection failed; worth retrying: disk on fire");

  auto u = UnsealText(bytes("vrx-sealed-1\nblob"));
  ASSERT_FALSE(u);
  // An io_error is not bad_message, so unseal reports a failure that may pass.
  EXPECT_TRUE(errs::Is(u.error(), ErrUnavailable));
  EXPECT_FALSE(errs::Is(u.error(), ErrSealed));
}

// A key file that cannot be used makes sealing unavailable; it is never
// replaced, since values sealed under it may still be opened once it is
// fixed.
TEST_F(Sealing, UnusableKeyFilesAreUnavailableAndLeftAlone) {
  // The first case has the right size and fails on its mode alone (0644 & 077 is not zero); the
  // other two have the right mode and fail on size.
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
  };
  const Case cases[] = {
      {"open to others", std::string(32, 'k'), 0644},
      {"short", std::string(31, 'k'), 0600},
      {"empty", "", 0600},
  };
  fs::create_directories(fs::path(keyPath()).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The temporary stream closes at the end of this statement, so the content is in the file
      // before the seal reads it.
      std::ofstream(keyPath(), std::ios::binary | std::ios::trunc) << c.content;
    }
    // Set explicitly, since the mode otherwise depends on the umask or on the previous case.
    ASSERT_EQ(::chmod(keyPath().c_str(), c.mode), 0);
    auto r = SealKey(RandomKey().value());
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrUnavailable)) << r.error().Message();
    EXPECT_EQ(fs::file_size(keyPath()), c.content.size());
  }

  // A path that leads through a file, and a key file that is a symbolic link.
  fs::remove(keyPath());
  // O_NOFOLLOW makes the open fail with something other than ENOENT, so loadKey returns the error
  // and does not try to create a key.
  fs::create_symlink("/dev/null", keyPath());
  SetMachineKeyPath(keyPath());
  auto viaLink = SealKey(RandomKey().value());
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(errs::Is(viaLink.error(), ErrUnavailable));
  SetMachineKeyPath(keyPath() + "/machine.key");
  auto throughFile = SealKey(RandomKey().value());
  ASSERT_FALSE(throughFile);
  EXPECT_TRUE(errs::Is(throughFile.error(), ErrUnavailable));
}

TEST_F(Sealing, RacingFirstUsesAgreeOnOneKey) {
  constexpr int n = 8;
  auto key = RandomKey().value();
  // Sized up front so that each thread writes only its own element and needs no lock.
  std::vector<Result<std::vector<uint8_t>>> sealed(n, Error());
  {
    // jthread joins when destroyed, so leaving this block waits for all the seals before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { sealed[i] = SealKey(key); });
  }
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(sealed[i]) << sealed[i].error().Message();
    auto back = UnsealKey(*sealed[i]);
    ASSERT_TRUE(back) << i << ": " << back.error().Message();
    EXPECT_TRUE(back->Equal(key));
  }
  // Nothing but the key itself is left in the folder.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(keyPath()).parent_path())) ++files;
  // Winner and losers alike must have unlinked their temporary files.
  EXPECT_EQ(files, 1);
}

TEST_F(Sealing, PathComesFromSetterThenEnvironmentThenDefault) {
  ::setenv("VRX_MACHINE_KEY", "/elsewhere/machine.key", 1);
  EXPECT_EQ(MachineKeyPath(), keyPath());
  SetMachineKeyPath("");
  EXPECT_EQ(MachineKeyPath(), "/elsewhere/machine.key");
  ::unsetenv("VRX_MACHINE_KEY");
  EXPECT_EQ(MachineKeyPath(), DefaultMachineKeyPath);
}

}  // namespace
}  // namespace vrx::secret
