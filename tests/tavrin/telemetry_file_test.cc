// The telemetry file: what a reader gets back of a publication, how the file is made (mode,
// names planted in the directory), which files a reader refuses and with what message, and
// the removal of the files of processes that no longer run.
#include "tavrin/src/telemetry_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/result.h"
#include "tests/support/scratch_dir.h"

namespace {

using tavrin::TelemetryError;
using tavrin::TelemetryFile;
using tavrin::TelemetryNicRecord;
using tavrin::TelemetryPeerRecord;
using tavrin::TelemetryRecords;
using tavrin_test::IsOk;
using tavrin_test::ScratchDir;
using ::testing::HasSubstr;

// Publishes made-up records through a TelemetryFile in a scratch directory, reads them back by
// path and compares them byte for byte. The record builders derive each record from its arguments,
// so a lost, stale or misplaced one shows up in the comparison. The refusal test damages copies of
// one good file at fixed byte offsets, while the scan test leaves behind files of child processes
// that have been forked and reaped. A file lives as long as its TelemetryFile object, so that
// object has to stay in scope while its path is being read.
constexpr auto kInterval = std::chrono::milliseconds(100);

// The record starts zeroed because expect_same compares whole records with memcmp, unset bytes
// included. For base 1 the gid bytes run 1, 2, 3 and so on, and the counters run 100, 101, 102.
TelemetryNicRecord nic_record(std::uint32_t node, std::uint32_t nic, std::uint64_t base) {
  TelemetryNicRecord r{};
  r.node = node;
  r.nic = nic;
  for (std::size_t i = 0; i < sizeof r.gid; ++i) r.gid[i] = static_cast<std::uint8_t>(base + i);
  std::snprintf(r.device, sizeof r.device, "mlx5_%u", nic);
  r.port = 1;
  r.gid_index = 3;
  // Walks the counters as one array of 64-bit words, which relies on writes_posted being the first
  // field of stats and on the others being just as wide. A field of another width added to stats
  // would break this loop.
  std::uint64_t* words = &r.stats.writes_posted;
  for (std::size_t i = 0; i < sizeof r.stats / 8; ++i) words[i] = base * 100 + i;
  return r;
}

// The three flow values differ from each other, so fields swapped on the way through the file are
// noticed: base 5 gives credits 5, window 5120 and in_flight 12. The peer gid is the same in every
// record; node, nic and base tell them apart.
TelemetryPeerRecord peer_record(std::uint32_t node, std::uint32_t nic, std::int64_t base) {
  TelemetryPeerRecord p{};
  p.node = node;
  p.nic = nic;
  for (std::size_t i = 0; i < sizeof p.peer_gid; ++i) p.peer_gid[i] = static_cast<std::uint8_t>(0xf0 - i);
  p.flags = TelemetryPeerRecord::kHasCredits | TelemetryPeerRecord::kHasWindow;
  p.credits = base;
  p.window = base * 1024;
  p.in_flight = base + 7;
  return p;
}

// The size checks come first because the loops index both sides by the length of `a`. A failed
// ASSERT returns from this helper only, so the calling test carries on with its next line.
void expect_same(const TelemetryRecords& a, const TelemetryRecords& b) {
  ASSERT_EQ(a.nics.size(), b.nics.size());
  ASSERT_EQ(a.peers.size(), b.peers.size());
  for (std::size_t i = 0; i < a.nics.size(); ++i) {
    // Names the index of the record in a failure, since a memcmp result says nothing about which
    // one differed.
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&a.nics[i], &b.nics[i], sizeof a.nics[i]), 0);
  }
  for (std::size_t i = 0; i < a.peers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&a.peers[i], &b.peers[i], sizeof a.peers[i]), 0);
  }
}

// Overwrites `bytes` at `offset` of the file.
void patch(const std::string& path, off_t offset, const void* bytes, std::size_t len) {
  // Opened without O_TRUNC or O_CREAT: the bytes around the patch stay as they were, and a
  // mistyped path fails instead of making a new file.
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes, len, offset), static_cast<ssize_t>(len));
  ::close(fd);
}

// A pid that no process has any more: a child's, reaped.
pid_t dead_pid() {
  // The wait matters: a child that has exited but has not been reaped still holds its pid, and
  // would still count as an existing process.
  const pid_t child = ::fork();
  // _exit leaves the child at once, without running the exit handlers or flushing the output
  // buffers it copied from the test process.
  if (child == 0) ::_exit(0);
  int st = 0;
  ::waitpid(child, &st, 0);
  return child;
}

TEST(TelemetryFileTest, NamesCarryThePid) {
  EXPECT_EQ(tavrin::telemetry_file_name(1234), "tavrin-1234.telemetry");
  EXPECT_EQ(tavrin::telemetry_file_pid("tavrin-1234.telemetry"), 1234);
  // Each name breaks one rule: no digits, a letter among them, a leading zero, pid zero, something
  // after the suffix, something before the prefix, and a number too large for a pid.
  for (const char* bad : {"tavrin-.telemetry", "tavrin-12a.telemetry", "tavrin-012.telemetry", "tavrin-0.telemetry",
                          "tavrin-12.telemetry.bak", "xtavrin-12.telemetry", "tavrin-99999999999.telemetry"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tavrin::telemetry_file_pid(bad).has_value());
  }
}

TEST(TelemetryFileTest, AReaderGetsEachPublicationBack) {
  ScratchDir dir;
  // Room for two NICs and two peers only, so that the second publication below has to grow the
  // file.
  auto file = TelemetryFile::create(dir.path(), kInterval, 2, 2);
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(file->path(), dir.file(tavrin::telemetry_file_name(::getpid())));

  // Made, named, nothing published yet.
  auto empty = tavrin::read_telemetry_file(file->path());
  ASSERT_THAT(empty, IsOk());
  // Zero means that nothing has been published; the first publish makes it 1.
  EXPECT_EQ(empty->publication, 0u);
  EXPECT_EQ(empty->pid, ::getpid());
  EXPECT_EQ(empty->process_start, tavrin::process_start_ticks(::getpid()).value_or(0));
  // Without this check the line above would also pass if the start time could not be read, as both
  // sides would then be 0.
  EXPECT_NE(empty->process_start, 0u);
  EXPECT_EQ(empty->interval_ns, 100000000u);
  EXPECT_TRUE(empty->records.nics.empty());

  TelemetryRecords first;
  first.nics = {nic_record(1, 0, 1), nic_record(1, 1, 2)};
  first.peers = {peer_record(1, 0, 5)};
  ASSERT_THAT(file->publish(first, 111), IsOk());
  auto one = tavrin::read_telemetry_file(file->path());
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->publication, 1u);
  EXPECT_EQ(one->published_ns, 111u);
  expect_same(one->records, first);

  // More records than the room made: the file grows, and every record reads back.
  TelemetryRecords second;
  // Ten nodes of four NICs: n = 39 gives node 10, NIC 3.
  for (std::uint32_t n = 0; n < 40; ++n) second.nics.push_back(nic_record(n / 4 + 1, n % 4, n + 10));
  // Thirty peers for each of the ten nodes. A node and NIC pair repeats here, so the reader has to
  // keep every record and not merge them by that pair.
  for (std::uint32_t n = 0; n < 300; ++n) second.peers.push_back(peer_record(n / 30 + 1, n % 4, n));
  const std::size_t before = file->size();
  ASSERT_THAT(file->publish(second, 222), IsOk());
  EXPECT_GT(file->size(), before);
  auto two = tavrin::read_telemetry_file(file->path());
  ASSERT_THAT(two, IsOk());
  EXPECT_EQ(two->publication, 2u);
  expect_same(two->records, second);

  // Fewer again: only those are read.
  ASSERT_THAT(file->publish(first, 333), IsOk());
  // The file held 40 NICs and 300 peers a moment ago. The comparison checks the counts too, so one
  // leftover record would fail it.
  auto three = tavrin::read_telemetry_file(file->path());
  ASSERT_THAT(three, IsOk());
  EXPECT_EQ(three->publication, 3u);
  expect_same(three->records, first);
}

TEST(TelemetryFileTest, IsTheOwnersAloneAndGoesWithIt) {
  ScratchDir dir;
  // Declared outside the block so that the path can still be checked once the file's owner is
  // destroyed.
  std::string path;
  {
    auto file = TelemetryFile::create(dir.path(), kInterval);
    ASSERT_THAT(file, IsOk());
    path = file->path();
    struct stat st {};
    // lstat describes the name itself; stat would follow a link and report on its target.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits as well, so none of those may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    // No temporary name is left beside it.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      ++entries;
      EXPECT_EQ(e.path().string(), path);
    }
    EXPECT_EQ(entries, 1u);
    // Moved, it is still the one removed.
    TelemetryFile moved = std::move(file).value();
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TelemetryFileTest, FollowsNoNamePlantedInTheDirectory) {
  ScratchDir dir;
  // The victim sits in another directory, so the writer can reach it only through one of the
  // planted links.
  ScratchDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  { std::ofstream(victim) << "keep me"; }
  const pid_t self = ::getpid();
  // Links at both names the writer uses: the temporary one and the final one.
  const std::string final_name = dir.file(tavrin::telemetry_file_name(self));
  // This has to be the very name the writer uses for its temporary file. If the writer's naming
  // changes, the link is no longer in its way and this half of the test checks nothing.
  const std::string temp_name = dir.file(".tavrin-" + std::to_string(self) + ".tmp");
  ASSERT_EQ(::symlink(victim.c_str(), final_name.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), temp_name.c_str()), 0);

  auto file = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(file, IsOk());
  TelemetryRecords r;
  r.nics = {nic_record(1, 0, 9)};
  ASSERT_THAT(file->publish(r, 1), IsOk());

  // Read only after both create and publish, so a write through a link in either step would show
  // in the text.
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(final_name.c_str(), &st), 0);
  // Renaming onto a link replaces the link itself and leaves its target alone.
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the planted link was replaced by the file";
  EXPECT_NE(::lstat(temp_name.c_str(), &st), 0) << "the temporary name was renamed away";
  auto read = tavrin::read_telemetry_file(final_name);
  ASSERT_THAT(read, IsOk());
  expect_same(read->records, r);
}

TEST(TelemetryFileTest, AMissingDirectoryIsToldAsSuch) {
  ScratchDir dir;
  auto file = TelemetryFile::create(dir.file("absent"), kInterval);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "cannot open the directory " + dir.file("absent") + ": No such file or directory");
}

// Files a reader refuses, and its message for each.
TEST(TelemetryFileTest, RefusesWhatIsNotAFileOfThisLayout) {
  ScratchDir dir;
  auto made = TelemetryFile::create_as(dir.path(), 1, 0, kInterval, 2, 2);
  ASSERT_THAT(made, IsOk());
  TelemetryRecords r;
  r.nics = {nic_record(1, 0, 1)};
  ASSERT_THAT(made->publish(r, 5), IsOk());
  const std::string good = made->path();
  // Every case spoils a copy of its own, so the damage of one never hides that of another, and the
  // good file stays whole for the link check further down.
  auto copy_of_good = [&](const std::string& name) {
    const std::string path = dir.file(name);
    std::filesystem::copy_file(good, path);
    ::chmod(path.c_str(), 0600);
    return path;
  };

  struct Case {
    const char* name;
    // Damages the copy at the given path in one way.
    std::function<void(const std::string&)> spoil;
    // Checks the kind of the error apart from its text, since several cases share the kind
    // WrongSize.
    std::function<bool(const TelemetryError&)> kind;
    std::string message_part;
  };
  const std::uint32_t version = 99;
  const std::uint64_t magic = 0x1122334455667788;
  // 1073741824, far more records than a file of 4096 bytes can hold.
  const std::uint32_t huge = 1u << 30;
  const std::uint64_t odd = 7;
  // The offsets given to patch are positions in the header, so they must follow any change of its
  // layout. The size cases cover two limits: 100 and 0 bytes fall below the 128 the reader needs
  // first, while 1024 passes that and falls short of the full 4096.
  const Case cases[] = {
      {"version", [&](const std::string& p) { patch(p, 8, &version, sizeof version); },
       [](const TelemetryError& e) { return e.is<TelemetryError::WrongVersion>(); },
       "is a telemetry file of format version 99; this reader reads version 1"},
      {"magic", [&](const std::string& p) { patch(p, 0, &magic, sizeof magic); },
       [](const TelemetryError& e) { return e.is<TelemetryError::NotTelemetry>(); }, "is not a tavrin telemetry file"},
      {"short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); },
       [](const TelemetryError& e) { return e.is<TelemetryError::WrongSize>(); },
       "is 100 bytes long: too short for its header (128 bytes)"},
      {"empty", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       [](const TelemetryError& e) { return e.is<TelemetryError::WrongSize>(); },
       "is 0 bytes long: too short for its header (128 bytes)"},
      {"records beyond", [&](const std::string& p) { patch(p, 88, &huge, sizeof huge); },
       [](const TelemetryError& e) { return e.is<TelemetryError::WrongSize>(); }, "is 4096 bytes long: too short for its records"},
      {"cut", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1024), 0); },
       [](const TelemetryError& e) { return e.is<TelemetryError::WrongSize>(); },
       "is 1024 bytes long: too short for its header (4096 bytes)"},
      {"stuck", [&](const std::string& p) { patch(p, 64, &odd, sizeof odd); },
       [](const TelemetryError& e) { return e.is<TelemetryError::Busy>(); },
       "its writer stayed within one publication for the whole wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = copy_of_good(std::string("tavrin-") + c.name);
    c.spoil(path);
    // In the stuck case no writer will ever finish the publication, so the reader uses up its
    // whole wait; 50 ms keeps the test quick.
    auto read = tavrin::read_telemetry_file(path, std::chrono::milliseconds(50));
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(c.kind(read.error())) << read.error().message();
    EXPECT_THAT(read.error().message(), HasSubstr(path));
    EXPECT_THAT(read.error().message(), HasSubstr(c.message_part));
  }

  // A link and a FIFO are not read through, nor waited on.
  const std::string link = dir.file("link");
  // The link leads to a good file, so a refusal can only come from its being a link.
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {link, fifo}) {
    SCOPED_TRACE(p);
    auto read = tavrin::read_telemetry_file(p);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), p + " is not a tavrin telemetry file");
  }
  auto absent = tavrin::read_telemetry_file(dir.file("absent"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message(), "cannot open " + dir.file("absent") + ": No such file or directory");
}

TEST(TelemetryFileTest, AProcessIsKnownByItsPidAndStartTime) {
  const auto start = tavrin::process_start_ticks(::getpid());
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(tavrin::telemetry_process_alive(::getpid(), *start));
  // A start time of 0 matches whatever process has the pid.
  EXPECT_TRUE(tavrin::telemetry_process_alive(::getpid(), 0));
  EXPECT_FALSE(tavrin::telemetry_process_alive(::getpid(), *start + 1)) << "a pid taken again is another process";
  // With 0 as the start time there is nothing to compare, so the answer rests on the pid alone.
  EXPECT_FALSE(tavrin::telemetry_process_alive(dead_pid(), 0));
}

// Files of processes that no longer run are removed by the reader; a live one's stays.
TEST(TelemetryFileTest, AScanRemovesTheFilesOfProcessesGone) {
  ScratchDir dir;
  auto mine = TelemetryFile::create(dir.path(), kInterval);
  ASSERT_THAT(mine, IsOk());
  TelemetryRecords r;
  r.nics = {nic_record(1, 0, 3)};
  ASSERT_THAT(mine->publish(r, 9), IsOk());

  // A process that ended without removing its file (killed, or exited without shutdown).
  const pid_t child = ::fork();
  if (child == 0) {
    // Runs in the child, so the file is named after the child's pid.
    auto f = TelemetryFile::create(dir.path(), kInterval);
    ::_exit(f.ok() ? 0 : 1);  // no destructor runs: the file stays
  }
  int st = 0;
  // Besides collecting the exit status, this reaps the child, so its pid no longer exists when the
  // scan runs.
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  const std::string gone = dir.file(tavrin::telemetry_file_name(child));
  ASSERT_TRUE(std::filesystem::exists(gone));
  // A file naming this pid with another start time: a process of this pid before this one.
  const pid_t other = dead_pid();
  // The pid belongs to a second reaped child. The `reused` object is still alive during the scan,
  // which shows that the scan goes by the process named and not by who holds the file open.
  auto reused = TelemetryFile::create_as(dir.path(), other, 0, kInterval, 1, 1);
  ASSERT_THAT(reused, IsOk());
  // A temporary name a dead process left, and a stranger's file, which is not touched.
  const std::string temp = dir.file(".tavrin-" + std::to_string(child) + ".tmp");
  { std::ofstream(temp) << "x"; }
  const std::string stranger = dir.file("notes.txt");
  { std::ofstream(stranger) << "x"; }

  const tavrin::TelemetryScan scan = tavrin::scan_telemetry_dir(dir.path());
  ASSERT_FALSE(scan.error.has_value());
  // The order of names in a directory is not fixed, hence the unordered match. It is also exact:
  // the temporary file is deleted too but is not listed here.
  EXPECT_THAT(scan.removed, ::testing::UnorderedElementsAre(gone, reused->path()));
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_TRUE(std::filesystem::exists(stranger));
  ASSERT_EQ(scan.files.size(), 1u);
  EXPECT_EQ(scan.files[0].pid, ::getpid());
  ASSERT_TRUE(scan.files[0].snapshot.has_value());
  expect_same(scan.files[0].snapshot->records, r);

  // Asking for another process lists nothing, and still leaves this one's file.
  const tavrin::TelemetryScan none = tavrin::scan_telemetry_dir(dir.path(), ::getpid() + 1);
  // The filter narrows what is listed, and this process's own file does not match it.
  EXPECT_TRUE(none.files.empty());
  EXPECT_TRUE(std::filesystem::exists(mine->path()));

  const tavrin::TelemetryScan missing = tavrin::scan_telemetry_dir(dir.file("absent"));
  // A directory that cannot be opened is reported in the scan's own error, unlike an empty result,
  // which leaves it unset.
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_THAT(missing.error->message(), HasSubstr("cannot open the directory"));
}

}  // namespace
