/*
 * Checks the mount listing and the free-space check against tables written into a temporary
 * directory, so the expected results do not depend on the mounts of the machine running them. The
 * listing cases pass file paths through MountSources, or text straight to the parser, and compare
 * the partitions that survive filtering. The threshold cases add a fake usage function through
 * DiskHooks, which also records the order of the queries. Error texts and log records are checked
 * together, because a failure has to show up in both. Only the last test asks a real file system.
 */
#include "internal/disk/disk.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logger/logger.h"
#include "tests/support/support.h"
#include "tests/support/log_capture.h"

namespace fenwarde::disk {
namespace {

using ::testing::ElementsAre;

// ext4, xfs and vfat carry no "nodev" mark and therefore count as device-backed. zfs is marked but
// still accepted, while sysfs, tmpfs, proc and overlay are filtered out.
constexpr const char* kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\nnodev\toverlay\n\text4\n\txfs\n\tvfat\nnodev\tzfs\n";

// Each row names what it shows; the fixture lines are what the kernel writes.
TEST(ListPartitions, Mountinfo) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::vector<std::string> mountpoints;
  };
  // The doubled backslashes put the escapes themselves into the file: \040 is 4*8 = 32, a blank,
  // and \011 is 8+1 = 9, a tab. The "none" row is dropped for its source alone, since its type,
  // ext4, is accepted.
  const std::vector<Case> cases = {
      {"escaped mount point",
       "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
       "40 29 8:2 / /mnt/my\\040disk\\011x rw shared:5 - xfs /dev/sda2 rw\n",
       {"/", "/mnt/my disk\tx"}},
      {"bind mount of / twice",
       "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
       "31 29 8:1 /srv / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
       "32 29 8:3 / /boot rw - vfat /dev/sda3 rw\n",
       {"/", "/", "/boot"}},
      {"overlay root and memory file systems",
       "500 400 0:52 / / rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w\n"
       "501 500 0:53 / /proc rw,nosuid - proc proc rw\n"
       "502 500 0:54 / /tmp rw - tmpfs tmpfs rw\n",
       {}},
      {"zfs root",
       "29 1 0:25 / / rw,relatime shared:1 - zfs rpool/ROOT/debian rw,xattr,noacl\n"
       "30 29 0:26 / /home rw shared:2 - zfs rpool/home rw\n",
       {"/", "/home"}},
      {"none source",
       "29 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
       "33 29 8:4 / /data rw - ext4 none rw\n",
       {"/"}},
      {"optional fields and blank lines",
       "\n29 1 8:1 / / rw shared:1 master:2 propagate_from:3 - ext4 /dev/sda1 rw\n\n",
       {"/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The mounts path is never created, so a result can only come from the mountinfo fixture and
    // not from the fallback.
    MountSources src{dir.Write("mountinfo", c.mountinfo).string(), (dir.path() / "absent").string(),
                     dir.Write("filesystems", kFilesystems).string()};
    auto parts = listPartitions(src);
    // ASSERT leaves the test here, because dereferencing `parts` below is valid only when it holds
    // a value.
    ASSERT_TRUE(parts.has_value()) << parts.error().Message();
    std::vector<std::string> got;
    for (const Partition& p : *parts) got.push_back(p.mountpoint);
    // Comparing whole vectors pins order and duplicates as well: the bind mount row must give "/"
    // twice.
    EXPECT_EQ(got, c.mountpoints);
  }
}

TEST(ListPartitions, FieldsAndBindOption) {
  // The fourth field, /srv, is the mounted subtree. Since it is not "/", the parser appends "bind"
  // after the options read from the line.
  auto parts = ParseMountinfo("31 29 8:1 /srv /srv rw,relatime shared:1 - ext4 /dev/sda1 rw\n", {"ext4"}, "mi");
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].device, "/dev/sda1");
  EXPECT_EQ((*parts)[0].fstype, "ext4");
  EXPECT_THAT((*parts)[0].opts, ElementsAre("rw", "relatime", "bind"));
}

TEST(ListPartitions, MountsFallbackAndFailures) {
  testing::TempDir dir;
  auto fs = dir.Write("filesystems", kFilesystems).string();
  // The proc line is well formed but its type is nodev, so two of the three lines remain. The
  // escape in the last one shows that this table is decoded too.
  auto mounts = dir.Write("mounts",
                          "/dev/sda1 / ext4 rw,relatime 0 0\n"
                          "proc /proc proc rw 0 0\n"
                          "/dev/sda3 /boot\\040efi vfat rw 0 0\n")
                    .string();
  std::string absent = (dir.path() / "absent").string();

  // With mountinfo absent, the listing has to come from the mounts file.
  auto parts = listPartitions(MountSources{absent, mounts, fs});
  ASSERT_TRUE(parts.has_value()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].mountpoint, "/");
  EXPECT_EQ((*parts)[1].mountpoint, "/boot efi");

  struct Case {
    const char* name;
    MountSources src;
    std::string err;
  };
  // This line lacks the " - " separator between the optional fields and the type, so the parser
  // cannot tell where the type begins.
  auto bad = dir.Write("badinfo", "29 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw\n").string();
  // The last two rows supply a usable mounts file and still expect an error: the fallback covers a
  // mountinfo that cannot be opened, not one that opens but cannot be read or parsed. A directory
  // gives the read failure, as it can be opened but not read as a file.
  const std::vector<Case> cases = {
      {"no tables", {absent, absent, fs}, "open " + absent + ": no such file or directory"},
      {"no file-system list", {absent, mounts, absent}, "open " + absent + ": no such file or directory"},
      {"mountinfo unreadable", {dir.path().string(), mounts, fs}, "read " + dir.path().string() + ": is a directory"},
      {"malformed line", {bad, mounts, fs},
       "found invalid mountinfo line in file " + bad + ": \"29 1 8:1 / / rw shared:1 ext4 /dev/sda1 rw\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(false);
    auto got = listPartitions(c.src);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.err);
    auto records = log.Records();
    // One failed listing must leave one record, whichever of the files caused it.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], ::testing::StartsWith("level=ERROR msg=\"error while getting partitions\" error="));
  }
}

// Free space per mount point for the usage seam; a missing entry fails, and
// a mount point listed in `hidden` does not exist in the installer's view.
struct FakeUsage {
  std::map<std::string, std::uint64_t> free;
  std::vector<std::string> queried;
  std::vector<std::string> hidden;
  Result<std::uint64_t> operator()(const std::string& path) {
    // Recorded before either failure below, so the expected query lists include the path that
    // ended the check.
    queried.push_back(path);
    // Tested before `free`, so a hidden path fails even if it also has an entry there.
    if (std::find(hidden.begin(), hidden.end(), path) != hidden.end()) {
      // ErrNotInView as the cause is what lets the check tell this failure from the one below,
      // which carries no such cause and must fail for any mount point.
      return Fail(Error("statvfs " + path + ": no such file or directory", ErrNotInView));
    }
    auto it = free.find(path);
    if (it == free.end()) return Fail(Error("statvfs " + path + ": permission denied"));
    return it->second;
  }
};

TEST(CheckDiskSize, Thresholds) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::map<std::string, std::uint64_t> free;
    std::string err;                   // "" for success
    std::vector<std::string> queried;  // in order
    std::vector<std::string> records;
    std::vector<std::string> hidden = {};  // not in the installer's view
  };
  // /var comes last, so it is queried only when both "/" and "/boot" have passed.
  const std::string rootAndBoot =
      "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 29 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
      "31 29 8:3 / /var rw - xfs /dev/sda3 rw\n";
  // The minimum itself is too little: 100000000 on "/" fails and 100000001 passes, and likewise
  // 10000000 and 10000001 on "/boot". The 10 MiB row, 10485760 bytes, passes because the limit is
  // the decimal figure. /var may have 0 bytes free, as it has no minimum.
  const std::vector<Case> cases = {
      {"root equal to its minimum fails",
       rootAndBoot,
       {{"/", 100000000}, {"/boot", 50000000}, {"/var", 1}},
       "disk space is low: / has 100000000 bytes of space left, exiting",
       {"/"},
       {"level=ERROR msg=\"disk space is low\" error=\"/ has 100000000 bytes of space left, exiting\""}},
      {"one byte more passes",
       rootAndBoot,
       {{"/", 100000001}, {"/boot", 10000001}, {"/var", 0}},
       "",
       {"/", "/boot", "/var"},
       {}},
      {"10 MiB on /boot passes", rootAndBoot, {{"/", 1ull << 40}, {"/boot", 10485760}, {"/var", 0}}, "",
       {"/", "/boot", "/var"}, {}},
      {"boot equal to its minimum fails",
       rootAndBoot,
       {{"/", 1ull << 40}, {"/boot", 10000000}, {"/var", 5}},
       "disk space is low: /boot has 10000000 bytes of space left, exiting",
       {"/", "/boot"},
       {"level=ERROR msg=\"disk space is low\" error=\"/boot has 10000000 bytes of space left, exiting\""}},
      {"all space reserved: 0 free",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {{"/", 0}},
       "disk space is low: / has 0 bytes of space left, exiting",
       {"/"},
       {"level=ERROR msg=\"disk space is low\" error=\"/ has 0 bytes of space left, exiting\""}},
      {"unreadable usage elsewhere fails",
       rootAndBoot,
       {{"/", 1ull << 40}, {"/boot", 1ull << 30}},
       "failed to fetch file system usage: statvfs /var: permission denied",
       {"/", "/boot", "/var"},
       {"level=ERROR msg=\"failed to fetch file system usage\" error=\"statvfs /var: permission denied\""}},
      {"second root entry is compared too",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n31 29 8:1 /srv / rw - ext4 /dev/sda1 rw\n",
       {{"/", 100000000}},
       "disk space is low: / has 100000000 bytes of space left, exiting",
       {"/"},
       {"level=ERROR msg=\"disk space is low\" error=\"/ has 100000000 bytes of space left, exiting\""}},
      {"overlay root: nothing to compare", "500 400 0:52 / / rw - overlay overlay rw\n", {}, "", {}, {}},
      {"no separate /boot", "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {{"/", 100000001}}, "", {"/"}, {}},
      // The installer in a chroot or a container, or a mount hidden by
      // another (a sandbox's /run over the host's /run/netns).
      {"a mount point not in view is skipped, / and /boot still judged",
       "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "30 29 8:4 / /run/netns rw - ext4 /dev/sda1 rw\n"
       "31 29 8:2 / /boot rw - ext4 /dev/sda2 rw\n",
       {{"/", 1ull << 40}, {"/boot", 10000000}},
       "disk space is low: /boot has 10000000 bytes of space left, exiting",
       {"/", "/run/netns", "/boot"},
       {"level=ERROR msg=\"disk space is low\" error=\"/boot has 10000000 bytes of space left, exiting\""},
       {"/run/netns"}},
      {"/boot not in view still fails",
       rootAndBoot,
       {{"/", 1ull << 40}},
       "failed to fetch file system usage: statvfs /boot: no such file or directory",
       {"/", "/boot"},
       {"level=ERROR msg=\"failed to fetch file system usage\" error=\"statvfs /boot: no such file or directory\""},
       {"/boot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeUsage usage{c.free, {}, c.hidden};
    // The lambda refers to `usage` instead of handing it over directly: std::function stores a
    // copy of its target, and the queries would then be recorded in that copy, leaving
    // `usage.queried` empty below.
    DiskHooks hooks{MountSources{dir.Write("mountinfo", c.mountinfo).string(), (dir.path() / "absent").string(),
                                 dir.Write("filesystems", kFilesystems).string()},
                    [&usage](const std::string& p) { return usage(p); }};
    testing::LogCapture log(false);
    Error err = CheckDiskSize(hooks);
    // A successful check is expected as an error with an empty message.
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(usage.queried, c.queried);
    // The full list is compared, so an unexpected extra record fails the row as well. The row with
    // the hidden /run/netns expects only the /boot error.
    EXPECT_EQ(log.Records(), c.records);
  }
}

TEST(CheckDiskSize, ListingFailure) {
  testing::TempDir dir;
  std::string absent = (dir.path() / "absent").string();
  testing::LogCapture log(false);
  // The real FreeBytes is only a filler here, since without a listing there is no mount point to
  // query.
  Error err = CheckDiskSize(DiskHooks{MountSources{absent, absent, absent}, FreeBytes});
  EXPECT_EQ(err.Message(), "failed to fetch disk partitions: open " + absent + ": no such file or directory");
  auto records = log.Records();
  // The listing logs its own failure first, then the check logs the same failure under its own
  // message.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], ::testing::StartsWith("level=ERROR msg=\"error while getting partitions\" error="));
  EXPECT_THAT(records[1], ::testing::StartsWith("level=ERROR msg=\"failed to fetch disk partitions\" error="));
}

TEST(FreeBytes, RealFileSystem) {
  testing::TempDir dir;
  // Only success is checked, because the number depends on the machine.
  auto free = FreeBytes(dir.path().string());
  EXPECT_TRUE(free.has_value());
  Error absent = FreeBytes((dir.path() / "absent").string()).error();
  EXPECT_EQ(absent.Message(), "statvfs " + (dir.path() / "absent").string() + ": no such file or directory");
  // The message and the cause are checked separately: skipping a mount point depends on the cause,
  // so the right text alone would not be enough.
  EXPECT_TRUE(absent.Is(ErrNotInView));
}

}  // namespace
}  // namespace fenwarde::disk
