#include "engine/internal/config/read.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace vrx::config {
namespace {

struct scratch {
  std::string dir;
  scratch() {
    char tmpl[] = "/tmp/vrx-read-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~scratch() { std::filesystem::remove_all(dir); }
  std::string file(const std::string& name, std::string_view text) const {
    std::string p = dir + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
};

TEST(ReadFileBounded, RegularFilesUpToTheLimit) {
  scratch s;
  std::string p = s.file("a", "0123456789");
  ::chmod(p.c_str(), 0640);
  unsigned mode = 0;
  auto r = ReadFileBounded(p, 10, &mode);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "0123456789");
  EXPECT_EQ(mode, 0640u);
  auto big = ReadFileBounded(p, 9);
  ASSERT_FALSE(big);
  EXPECT_TRUE(errs::Is(big.error(), ErrTooLarge));
  EXPECT_EQ(big.error().Message(), "config: file too large: " + p + " is larger than 9 bytes");
  auto missing = ReadFileBounded(s.dir + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::Is(missing.error(), std::errc::no_such_file_or_directory));
}

// A FIFO without a writer would block an ordinary open (and its read)
// forever; it, a directory, a socket and a device are refused at once.
TEST(ReadFileBounded, SpecialFilesAreRefusedWithoutWaiting) {
  scratch s;
  std::string fifo = s.dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string sock = s.dir + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  struct test {
    std::string path, kind;
  };
  for (const auto& t : {test{fifo, "a named pipe"}, test{s.dir, "a directory"}, test{"/dev/zero", "a character device"}}) {
    auto r = ReadFileBounded(t.path, 1 << 20);
    ASSERT_FALSE(r) << t.path;
    EXPECT_TRUE(errs::Is(r.error(), ErrNotRegular)) << t.path;
    EXPECT_EQ(r.error().Message(), "config: not a regular file: " + t.path + " is " + t.kind);
  }
  // A socket file cannot be opened at all; it fails as the system says.
  EXPECT_FALSE(ReadFileBounded(sock, 1 << 20));
  ::close(fd);
}

}  // namespace
}  // namespace vrx::config
