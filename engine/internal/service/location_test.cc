/*
 * Runs the install-location check on a real directory tree and the reporting functions on
 * hand-made findings. The first test builds a folder with one problem of each sort, compares the
 * whole rendered list in order, then repairs the same tree step by step and checks it again, so
 * its later parts depend on the state the earlier ones left. The second test touches no files and
 * covers only wording.
 */
#include "engine/internal/service/location.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vrx::service {
namespace {

namespace fs = std::filesystem;

// Leaves accounts as the finding holds them, such as "uid 1000", so the expected strings do not
// depend on the account names of the machine.
std::string text(const std::vector<finding>& fs) {
  std::string out;
  for (const auto& f : fs) out += describe(f, [](const std::string& a) { return a; }) + "\n";
  return out;
}

// A POSIX access list giving uid write access besides the permission bits.
bool grantUserWrite(const std::string& path, uint32_t uid) {
  struct entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  // The kernel wants entries sorted by tag, and a mask entry (0x10) once a named user (0x02) is
  // present. The mask limits the named user: 6 & 6 leaves read and write for uid.
  const entry entries[] = {{0x01, 6, ~0u}, {0x02, 6, uid}, {0x04, 4, ~0u}, {0x10, 6, ~0u}, {0x20, 4, ~0u}};
  std::string buf(4, '\0');
  uint32_t version = 2;
  std::memcpy(buf.data(), &version, 4);
  buf.append(reinterpret_cast<const char*>(entries), sizeof entries);
  // Fails on a file system without access lists; the caller then expects no finding for this file.
  // The value is 44 bytes: 4 of version and five entries of 8.
  return setxattr(path.c_str(), "system.posix_acl_access", buf.data(), buf.size(), 0) == 0;
}

TEST(Location, Findings) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  char tmpl[] = "/tmp/vrx-location-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string parent = root + "/opt", folder = parent + "/vrx";
  fs::create_directories(folder);
  // vrxctl is left out on purpose, which yields the "is missing" finding below.
  for (auto n : {"vrx-service", "vrx-engine"}) std::ofstream(folder + "/" + n) << "#!/bin/sh\n";
  chmod(parent.c_str(), 0777);  // world-writable, no sticky bit
  chmod(folder.c_str(), 0775);
  chown(folder.c_str(), 0, 100);  // a group that may write into it
  chown((folder + "/vrx-service").c_str(), 1000, 0);
  bool acl = grantUserWrite(folder + "/vrx-engine", 1234);

  auto found = checkLocation(folder);
  // Folders above the test's own directory are the machine's.
  std::erase_if(found, [&](const finding& f) { return !f.path.starts_with(root); });
  // The comparison is exact, so order counts: the folder, its files, then the parent.
  std::string want = folder + " can be written, deleted or have its permissions or owner changed by gid 100\n" +
                     folder + "/vrx-service is owned by uid 1000, not by root\n";
  if (acl) want += folder + "/vrx-engine can be written, deleted or have its permissions or owner changed by uid 1234\n";
  want += folder + "/vrxctl is missing\n" + parent + ", or what it holds, can be renamed or deleted by everyone\n";
  EXPECT_EQ(text(found), want);
  EXPECT_TRUE(exposed(found));

  // Made safe: a sticky parent, a root-only folder, root's files; what is
  // left, a missing file, exposes nothing.
  chmod(parent.c_str(), 01777);
  chmod(folder.c_str(), 0755);
  chown(folder.c_str(), 0, 0);
  chown((folder + "/vrx-service").c_str(), 0, 0);
  removexattr((folder + "/vrx-engine").c_str(), "system.posix_acl_access");
  // The list's mask was kept in the group mode bits, and removing the list can leave group write
  // behind; this clears it.
  chmod((folder + "/vrx-engine").c_str(), 0755);
  found = checkLocation(folder);
  std::erase_if(found, [&](const finding& f) { return !f.path.starts_with(root); });
  EXPECT_EQ(text(found), folder + "/vrxctl is missing\n");
  EXPECT_FALSE(exposed(found));

  // The parent's sticky bit does not cover the program folder itself.
  chmod(folder.c_str(), 01777);
  // Compared without the filter used above: one finding for the folder itself and none for its
  // parents.
  found = checkPath(folder, false);
  EXPECT_EQ(text(found), folder + " can be written, deleted or have its permissions or owner changed by everyone\n");
  fs::remove_all(root);
}

TEST(Location, Texts) {
  EXPECT_EQ(accountName("uid 0"), "root (uid 0)");
  EXPECT_EQ(accountName("everyone"), "everyone");
  // Assumes that the machine has no account with this uid; an unknown one is given back unchanged.
  EXPECT_EQ(accountName("uid 4000000"), "uid 4000000");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  warn(f, {{.path = "/x", .kind = problem::renamable, .account = "uid 0"},
           {.path = "/y", .kind = problem::unreadable, .err = errs::New("denied")}});
  // The buffer and its length are valid only after a flush or close, so this has to come before
  // they are read.
  std::fclose(f);
  EXPECT_EQ(std::string(buf, len),
            "vrx-service: warning: /x, or what it holds, can be renamed or deleted by root (uid 0)\n"
            "vrx-service: warning: /y: its security could not be read: denied\n"
            "vrx-service: warning: any such user can replace the engine and run code as root\n");
  free(buf);
  logx::CaptureLogger log;
  logLocation(log, {{.path = "/z", .kind = problem::missing}});
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].msg, "install location: file missing");
}

}  // namespace
}  // namespace vrx::service
