// Bad inputs as a table: each fails with its error code, without a crash, a hang or an
// unbounded allocation, and leaves no music loaded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "fixtures.h"

namespace tunvane::test {
namespace {

// The well-formed package that the truncations and most of the Load tests start from. Its music
// carries the title "Tunvane Sections", which those tests compare, so a change to the fixture's
// title shows up there.
Bytes Umx() {
    return mw::WrapUmx(SectionModule(mw::Format::IT), mw::Format::IT, 69);
}

// A row sets one of the two functions and leaves the other null. Table tests makePath first, so a
// null makePath, not one returning an empty string, is what selects bytes. Both are functions so
// that files and buffers are made when the row's test runs, not when the table is built.
struct BadCase {
    const char* name;
    std::function<std::string()> makePath; // a path to load, or "" for in-memory `bytes`
    std::function<Bytes()> bytes;
    int error;
};

// A failed write is reported with EXPECT, since gtest's ASSERT macros cannot be used in a function
// that returns a value; the path comes back either way.
std::string FileWith(const std::string& name, const Bytes& b) {
    std::string path = TempDir() + "/" + name;
    EXPECT_TRUE(WriteFile(path, b));
    return path;
}

// The min matters because resize would otherwise lengthen a shorter package with zero bytes
// instead of cutting it.
Bytes Truncated(std::size_t keep) {
    Bytes b = Umx();
    b.resize(std::min(keep, b.size()));
    return b;
}

Bytes TruncatedFraction(double f) {
    Bytes b = Umx();
    b.resize(static_cast<std::size_t>(static_cast<double>(b.size()) * f));
    return b;
}

// A leftover from an earlier run is unlinked first, because mkfifo fails on an existing name.
// Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
// instead of failing.
std::string Fifo() {
    std::string path = TempDir() + "/fifo";
    unlink(path.c_str());
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

// ftruncate sets the length without writing data, so a file of 512 MiB and one byte costs next to
// no disk space or time on a file system with sparse files.
std::string Sparse(off_t size) {
    std::string path = TempDir() + "/sparse-" + std::to_string(size);
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// Row names become part of the gtest test names, so they must be unique and hold only letters,
// digits and underscores.
const BadCase kCases[] = {
    {"MissingFile", [] { return TempDir() + "/no-such-file.umx"; }, nullptr, BASS_ERROR_FILEOPEN},
    {"Directory", [] { return TempDir(); }, nullptr, BASS_ERROR_FILEOPEN},
    {"Fifo", Fifo, nullptr, BASS_ERROR_FILEOPEN},
    {"DevZero", [] { return std::string("/dev/zero"); }, nullptr, BASS_ERROR_FILEOPEN},
    {"DevNull", [] { return std::string("/dev/null"); }, nullptr, BASS_ERROR_FILEOPEN},
    {"EmptyFile", [] { return FileWith("empty.umx", {}); }, nullptr, BASS_ERROR_FORMAT},
    {"RandomFile", [] { return FileWith("random.umx", RandomBytes(4096, 1)); }, nullptr,
     BASS_ERROR_FORMAT},
    {"RandomSmall", nullptr, [] { return RandomBytes(17, 2); }, BASS_ERROR_FORMAT},
    {"RandomLarge", nullptr, [] { return RandomBytes(300000, 3); }, BASS_ERROR_FORMAT},
    {"ZerosInMemory", nullptr, [] { return Bytes(100000, 0); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedAt4", nullptr, [] { return Truncated(4); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedAt36", nullptr, [] { return Truncated(36); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedAt64", nullptr, [] { return Truncated(64); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedAt200", nullptr, [] { return Truncated(200); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedHalf", nullptr, [] { return TruncatedFraction(0.5); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedNearEnd", nullptr, [] { return TruncatedFraction(0.999); }, BASS_ERROR_FORMAT},
    {"UmxTruncatedLastByte", nullptr,
     [] {
         // The smallest possible cut: one missing byte at the end must already be refused, not
         // played with a short tail.
         Bytes b = Umx();
         b.pop_back();
         return b;
     },
     BASS_ERROR_FORMAT},
    {"UmxExportPastEnd", nullptr,
     [] {
         mw::UmxOptions o;
         o.musicSerialOffsetPastEnd = true;
         return mw::WrapUmx(SectionModule(mw::Format::IT), mw::Format::IT, 69, o);
     },
     BASS_ERROR_FORMAT},
    {"UmxWithoutMusic", nullptr,
     [] {
         mw::UmxOptions o;
         o.includeMusic = false;
         o.extraExportsBefore = 2;
         return mw::WrapUmx(SectionModule(mw::Format::IT), mw::Format::IT, 68, o);
     },
     BASS_ERROR_FORMAT},
    {"UmxWithoutMusicFile",
     [] {
         mw::UmxOptions o;
         o.includeMusic = false;
         return FileWith("nomusic.umx",
                         mw::WrapUmx(SectionModule(mw::Format::XM), mw::Format::XM, 62, o));
     },
     nullptr, BASS_ERROR_FORMAT},
    {"OverTheCapSparse", [] { return Sparse(off_t{512} * 1024 * 1024 + 1); }, nullptr,
     BASS_ERROR_MEM},
};

class BadInput : public OfflineLibrary<::testing::TestWithParam<BadCase>> {};

TEST_P(BadInput, Table) {
    const BadCase& c = GetParam();
    BOOL r;
    if (c.makePath) {
        std::string path = c.makePath();
        r = BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET);
    } else {
        Bytes b = c.bytes();
        // An empty buffer would be refused as an illegal parameter, as IllegalParameters shows for
        // length 0, and the row would never reach the format check.
        ASSERT_FALSE(b.empty());
        r = LoadBytes(b, BASS_MUSIC_LOOP);
    }
    EXPECT_FALSE(r);
    // The code is read straight after the load, before another library call can replace it.
    EXPECT_EQ(BASSMOD_ErrorGetCode(), c.error);
    EXPECT_EQ(BASSMOD_MusicIsActive(), 0u);
    // All bits set is the failure value. Zero would not do, since loaded music that has not
    // started reports position 0.
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0xFFFFFFFFu);
    EXPECT_FALSE(BASSMOD_MusicPlay());
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Load : public OfflineLibrary<::testing::Test> {};

// A file its user may not read. Root reads every file, so under root the load runs in a child
// in a user namespace of its own: there it is a user without privileges over the machine's
// files (the file's owner, so the owner's bits decide: none).
TEST_F(Load, UnreadableFile) {
    std::string path = FileWith("unreadable.umx", Umx());
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    // Exit codes of the child: 0 failed with FILEOPEN, 1 loaded, 2 another code, 3 no
    // user namespace, 4 the file cannot be seen at all (a wrong reason to fail).
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on every path, so it neither goes on to run the remaining
    // tests nor flushes stdio buffers copied from the parent.
    if (pid == 0) {
        if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0) {
            _exit(3);
        }
        struct stat st {};
        // stat needs search permission on the folders but no read permission on the file, so it
        // still succeeds when only the file's own mode blocks the load.
        if (stat(path.c_str(), &st) != 0) {
            _exit(4);
        }
        if (BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP)) {
            _exit(1);
        }
        _exit(BASSMOD_ErrorGetCode() == BASS_ERROR_FILEOPEN ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "root, and no user namespace may be made here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child outcome (1 loaded, 2 another error, 4 unseen)";
}

TEST_F(Load, NotInitialised) {
    BASSMOD_Free();
    Bytes b = Umx();
    EXPECT_FALSE(LoadBytes(b, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_INIT);
    // The library is initialised again so that the test does not end with it freed.
    ASSERT_TRUE(BASSMOD_TestInitOffline(kFreq, kCallbackFrames));
}

TEST_F(Load, IllegalParameters) {
    Bytes b = Umx();
    EXPECT_FALSE(BASSMOD_MusicLoad(TRUE, nullptr, 0, 10, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // Length 0 is illegal for memory, whereas the file loads here pass 0 to take the whole file.
    EXPECT_FALSE(BASSMOD_MusicLoad(TRUE, b.data(), 0, 0, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    std::string path = FileWith("short.umx", b);
    // One byte more than the file holds counts as a file error, not as an illegal parameter.
    EXPECT_FALSE(BASSMOD_MusicLoad(FALSE, path.c_str(), static_cast<DWORD>(b.size() + 1), 0, 0));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FILEOPEN);
}

TEST_F(Load, OffsetAndLengthInAFile) {
    Bytes inner = Umx();
    Bytes file = RandomBytes(1000, 9);
    file.insert(file.end(), inner.begin(), inner.end());
    Bytes junk = RandomBytes(500, 10);
    file.insert(file.end(), junk.begin(), junk.end());
    std::string path = FileWith("embedded.bin", file);
    // The package lies between 1000 random bytes and 500 more, so the load has to start at offset
    // 1000 and honour the length given.
    ASSERT_TRUE(BASSMOD_MusicLoad(FALSE, path.c_str(), 1000, static_cast<DWORD>(inner.size()),
                                  BASS_MUSIC_LOOP))
        << BASSMOD_ErrorGetCode();
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_OK);
    EXPECT_STREQ(BASSMOD_MusicGetName(), "Tunvane Sections");
    EXPECT_EQ(BASSMOD_MusicIsActive(), 0u);
    EXPECT_EQ(BASSMOD_MusicGetPosition(), 0u);
}

// Table starts with nothing loaded and ends so; here a refused load must leave the earlier music
// in place and playable.
TEST_F(Load, AFailedLoadKeepsTheLoadedMusic) {
    Bytes good = Umx();
    ASSERT_TRUE(LoadBytes(good, BASS_MUSIC_LOOP));
    Bytes bad = RandomBytes(1000, 5);
    EXPECT_FALSE(LoadBytes(bad, BASS_MUSIC_LOOP));
    EXPECT_STREQ(BASSMOD_MusicGetName(), "Tunvane Sections");
    EXPECT_TRUE(BASSMOD_MusicPlay());
}

TEST_F(Load, NameIsEmptyNotNull) {
    mw::Module m = mw::MakeSectionFixture();
    m.title.clear();
    Bytes b = mw::Write(m, mw::Format::XM);
    ASSERT_TRUE(LoadBytes(b, 0));
    const char* name = BASSMOD_MusicGetName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
    BASSMOD_MusicFree();
    // The name is fetched again because the earlier pointer need not outlive the music it came
    // from.
    name = BASSMOD_MusicGetName();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "");
}

// These are bare modules without the package around them, and each load replaces the music of the
// previous round without a free in between.
TEST_F(Load, EveryFormatFromAFile) {
    for (mw::Format f : {mw::Format::MOD, mw::Format::S3M, mw::Format::XM, mw::Format::IT}) {
        std::string path = FileWith(std::string("plain.") + FormatLabel(f), SectionModule(f));
        ASSERT_TRUE(BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP))
            << FormatLabel(f);
        EXPECT_STREQ(BASSMOD_MusicGetName(), "Tunvane Sections");
        EXPECT_TRUE(SetPositionWithSpare(5));
        // The fixture has six orders, numbered 0 to 5, so 5 is the last one accepted and 6 the
        // first refused.
        EXPECT_FALSE(SetPositionWithSpare(6));
    }
}

} // namespace
} // namespace tunvane::test
